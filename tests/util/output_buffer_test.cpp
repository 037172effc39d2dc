#include "util/output_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace certpull {
namespace {

// Byte i of the test text; no period divides the capacities, so a misplaced
// block shows.
char byteAt(std::size_t i) {
    return static_cast<char>('a' + i % 23);
}

// Appends count bytes of the test text in pieces of at most piece bytes, each
// written into the spare room as a read would.
void fill(OutputBuffer& buffer, std::size_t count, std::size_t piece) {
    while (count > 0) {
        auto room = buffer.spare(piece);
        ASSERT_TRUE(room) << room.error();
        ASSERT_GE(room->size(), piece);
        const std::size_t n = std::min(count, piece);
        for (std::size_t i = 0; i < n; ++i) (*room)[i] = byteAt(buffer.size() + i);
        buffer.commit(n);
        count -= n;
    }
}

bool holdsTestText(const OutputBuffer& buffer, std::size_t size) {
    const std::string_view text = buffer.view();
    if (text.size() != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] != byteAt(i)) return false;
    }
    return true;
}

TEST(OutputBufferTest, EmptyMapsNothing) {
    const OutputBuffer buffer;
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.view().data(), nullptr);
    EXPECT_EQ(buffer.view(), "");
}

TEST(OutputBufferTest, GrowsAcrossRemapsWithTheTextIntact) {
    OutputBuffer buffer;
    // Odd piece sizes that end neither on pages nor on the capacities, from
    // one page to some twenty megabytes: a dozen remaps.
    const std::size_t sizes[] = {1, 4097, 100'000, 3'000'001};
    std::size_t total = 0;
    for (std::size_t piece : sizes) {
        fill(buffer, 7 * piece + 5, piece);
        total += 7 * piece + 5;
        ASSERT_TRUE(holdsTestText(buffer, total)) << "after pieces of " << piece;
    }
    EXPECT_GT(total, 20'000'000u);
}

TEST(OutputBufferTest, CommitsOnlyWhatWasWritten) {
    OutputBuffer buffer;
    auto room = buffer.spare(10);
    ASSERT_TRUE(room);
    std::memcpy(room->data(), "abc", 3);
    buffer.commit(3);
    room = buffer.spare(10);
    ASSERT_TRUE(room);
    std::memcpy(room->data(), "de", 2);
    buffer.commit(2);
    EXPECT_EQ(buffer.view(), "abcde");
}

TEST(OutputBufferTest, MovesTheTextAndLeavesTheSourceEmpty) {
    OutputBuffer source;
    fill(source, 70'000, 70'000);
    const char* text = source.view().data();

    OutputBuffer moved(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.view().data(), nullptr);
    EXPECT_EQ(moved.view().data(), text);
    EXPECT_TRUE(holdsTestText(moved, 70'000));

    OutputBuffer target;
    fill(target, 10, 10);
    target = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(holdsTestText(target, 70'000));

    // A moved-from buffer is an empty one and grows again.
    fill(moved, 5, 5);
    EXPECT_TRUE(holdsTestText(moved, 5));
}

TEST(OutputBufferTest, KeepsTheTextWhenMemoryCannotBeHad) {
    // More than any address space holds, whatever the system's overcommit rules.
    const std::size_t tooMuch = std::size_t{1} << 62;
    OutputBuffer buffer;
    auto none = buffer.spare(tooMuch);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("mmap: ")) << none.error();
    EXPECT_EQ(buffer.view().data(), nullptr);

    fill(buffer, 1000, 1000);
    auto more = buffer.spare(tooMuch);
    ASSERT_FALSE(more);
    EXPECT_TRUE(more.error().starts_with("mremap: ")) << more.error();
    EXPECT_TRUE(holdsTestText(buffer, 1000));
}

}  // namespace
}  // namespace certpull
