#include "util/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

namespace certpull {
namespace {

// The bytes of a SecretText object itself after it went: a short text lives
// in them, and a text that outgrew them leaves part of its short value there.
struct Remains {
    alignas(SecretText) unsigned char storage[sizeof(SecretText)];

    template <class Use>
    explicit Remains(Use use) {
        std::fill(std::begin(storage), std::end(storage), 0xaa);
        auto* text = new (storage) SecretText();
        use(*text);
        text->~SecretText();
        // For the compiler an object's bytes mean nothing once it has gone
        // (GCC's lifetime DSE), so reading them is a read of uninitialized
        // memory, 32 warnings at -O3. This barrier says they may have been
        // written since, as the destructor's wipe did: the reads below are
        // then of what it left.
        __asm__ __volatile__("" : : "r"(storage) : "memory");
    }

    bool holds(char c) const {
        return std::find(std::begin(storage), std::end(storage), static_cast<unsigned char>(c)) !=
               std::end(storage);
    }
};

TEST(SecretText, LeavesNoByteOfItsTextInTheObject) {
    const std::string shortKey(15, 'k');  // the longest that fits inside
    const std::string longKey(200, 'k');
    const struct {
        const char* name;
        void (*use)(SecretText&, const std::string&, const std::string&);
    } cases[] = {{"short", [](SecretText& t, const std::string& s, const std::string&) { t = s; }},
                 {"grown from short",
                  [](SecretText& t, const std::string& s, const std::string& l) {
                      t = s;
                      t += l;
                  }},
                 {"moved from short",
                  [](SecretText& t, const std::string& s, const std::string&) {
                      t = s;
                      SecretText other(std::move(t));
                  }},
                 {"cleared", [](SecretText& t, const std::string& s, const std::string&) {
                      t = s;
                      t.clear();
                  }}};
    for (const auto& c : cases) {
        const Remains remains([&](SecretText& text) { c.use(text, shortKey, longKey); });
        EXPECT_FALSE(remains.holds('k')) << c.name;
    }
}

TEST(SecretText, ReadsAndCopiesAsText) {
    SecretText key("-----BEGIN PRIVATE KEY-----");
    SecretText copy = key;
    copy += '\n';
    EXPECT_EQ(std::string_view(copy), "-----BEGIN PRIVATE KEY-----\n");
    SecretText moved = std::move(copy);
    EXPECT_EQ(moved.size(), key.size() + 1);
    EXPECT_TRUE(std::string_view(moved).starts_with(key));
}

}  // namespace
}  // namespace certpull
