#include "util/text.h"

#include <gtest/gtest.h>

namespace certpull {
namespace {

TEST(Quote, EscapesLikeGoQuoting) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"https://a/b?c=d", R"("https://a/b?c=d")"},
        {R"(say "hi"\)", R"("say \"hi\"\\")"},
        {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
        {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"ü中", "\"ü中\""},
        {"\xff\xc3", R"("\xff\xc3")"},
        {"\xc2\x85", R"("\u0085")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace certpull
