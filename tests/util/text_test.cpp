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

// Printed text keeps its lines, tabs, quotes and stray bytes; only what a
// terminal or a log record would act on is escaped.
TEST(EscapedControls, EscapesOnlyWhatActs) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"nginx: [emerg] \"x\"\tok\nnext\\", "nginx: [emerg] \"x\"\tok\nnext\\"},
        {std::string_view("a\0<0>b", 6), R"(a\x00<0>b)"},
        {"\x1b[2J\r\x07\x7f", R"(\x1b[2J\r\a\x7f)"},
        {"\xc2\x85 \xc2\xa0 \xff ü", "\\u0085 \xc2\xa0 \xff ü"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapedControls(c.in), c.out) << quote(c.in);
        EXPECT_EQ(hasActingControls(c.in), c.in != c.out) << quote(c.in);
    }
}

}  // namespace
}  // namespace certpull
