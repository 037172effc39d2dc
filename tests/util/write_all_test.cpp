#include "util/write_all.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "util/unique_fd.h"

namespace certpull {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end does not block, as a FIFO target is opened.
struct Pipe {
    UniqueFd read;
    UniqueFd write;

    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read.reset(ends[0]);
        write.reset(ends[1]);
        EXPECT_EQ(::fcntl(write.get(), F_SETFL, O_NONBLOCK), 0);
        // One page, so that a few reads show a write going on.
        EXPECT_EQ(::fcntl(write.get(), F_SETPIPE_SZ, 4096), 4096);
    }

    // Writes until the pipe takes no more; returns how much went in.
    std::size_t fill() const {
        const std::string chunk(4096, 'f');
        std::size_t total = 0;
        while (::write(write.get(), chunk.data(), chunk.size()) > 0) total += chunk.size();
        EXPECT_EQ(errno, EAGAIN);
        return total;
    }

    // Reads `size` bytes, `piece` at a time with `pause` between the reads.
    std::string drain(std::size_t size, std::size_t piece = 65536,
                      std::chrono::milliseconds pause = 0ms) const {
        std::string got;
        std::string buffer(piece, '\0');
        while (got.size() < size) {
            const ssize_t n = ::read(read.get(), buffer.data(), std::min(piece, size - got.size()));
            if (n <= 0) break;
            got.append(buffer.data(), static_cast<std::size_t>(n));
            std::this_thread::sleep_for(pause);
        }
        return got;
    }
};

std::string errorOf(const Status& status) {
    return status ? std::string() : status.error();
}

TEST(WriteAll, LongPiecesArriveWholeAndInOrderThroughPartialWrites) {
    // Far more than the pipe holds, so most writes take part of what they
    // are offered; an empty piece in between changes nothing.
    std::string first(150000, '\0');
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 23);
    const std::string second(200000, 'z');
    const std::array<std::string_view, 5> pieces = {first, "", " ", second, "\n"};
    const std::string whole = first + " " + second + "\n";
    const Pipe pipe;
    std::string got;
    std::thread reader([&] { got = pipe.drain(whole.size(), 5000); });
    const Status written = writeAll(pipe.write.get(), pieces, 10s);
    reader.join();
    EXPECT_EQ(errorOf(written), "");
    EXPECT_EQ(got.size(), whole.size());
    EXPECT_TRUE(got == whole);
}

TEST(WriteAll, WaitsForADescriptorThatTakesNothingForNow) {
    const Pipe pipe;
    const std::size_t full = pipe.fill();
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(300ms);
        got = pipe.drain(full + 4);
    });
    const std::array<std::string_view, 1> tail = {"tail"};
    const Status written = writeAll(pipe.write.get(), tail, 10s);
    reader.join();
    EXPECT_EQ(errorOf(written), "");
    EXPECT_EQ(got.size(), full + 4);
    EXPECT_TRUE(got.ends_with("ftail"));
}

TEST(WriteAll, TheStallBoundCountsFromTheLastByteTaken) {
    // A reader taking a page every 100 ms keeps a write with a 1 s bound going
    // for about two seconds; one that takes nothing ends it after the bound.
    const Pipe pipe;
    const std::size_t full = pipe.fill();
    const std::string more(20 * 4096, 'm');
    const std::array<std::string_view, 1> pieces = {more};
    std::string got;
    std::thread reader([&] { got = pipe.drain(full + more.size(), 4096, 100ms); });
    EXPECT_EQ(errorOf(writeAll(pipe.write.get(), pieces, 1s)), "");
    reader.join();
    EXPECT_EQ(got.size(), full + more.size());

    pipe.fill();
    EXPECT_EQ(errorOf(writeAll(pipe.write.get(), pieces, 200ms)), "no progress for 200ms");
}

TEST(WriteAll, StopEndsOnlyAWait) {
    // Asked while the pipe is full, the predicate ends the write long before
    // the bound; a file that takes every byte is written whole even when the
    // predicate has wanted to stop all along.
    const std::array<std::string_view, 1> pieces = {"more"};
    int asked = 0;
    const Pipe pipe;
    pipe.fill();
    EXPECT_EQ(errorOf(writeAll(pipe.write.get(), pieces, 600s, [&] { return ++asked == 2; })),
              "interrupted system call");
    EXPECT_EQ(asked, 2);

    const UniqueFd file(::memfd_create("write-all", MFD_CLOEXEC));
    ASSERT_TRUE(file);
    const std::string text(1 << 20, 't');
    const std::array<std::string_view, 1> whole = {text};
    EXPECT_EQ(errorOf(writeAll(file.get(), whole, 1s, [] { return true; })), "");
    struct stat info {};
    ASSERT_EQ(::fstat(file.get(), &info), 0);
    EXPECT_EQ(info.st_size, static_cast<off_t>(text.size()));
}

TEST(WriteAll, AReaderThatIsGoneIsTheSystemsError) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.read.reset();
    const std::array<std::string_view, 1> pieces = {"x"};
    EXPECT_EQ(errorOf(writeAll(pipe.write.get(), pieces, 1s)), "broken pipe");
    std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace certpull
