/*
 * Tests command(), which splits a reload command at every single space into a program and its
 * arguments, with no shell parsing. A doubled space gives an empty argument, and quotes and &&
 * stay as text. A tab does not split. Empty text gives an empty program with no arguments.
 */
#include "install/reload.h"

#include <gtest/gtest.h>

namespace certpull {
namespace {

struct SplitCase {
    std::string text;
    Command expected;
};

TEST(CommandTest, SplitsAtEverySingleSpace) {
    const SplitCase cases[] = {
        {"nginx -t", {"nginx", {"-t"}}},
        {"systemctl restart nginx", {"systemctl", {"restart", "nginx"}}},
        {"nginx  -s reload", {"nginx", {"", "-s", "reload"}}},
        {"nginx -t&&nginx -s reload", {"nginx", {"-t&&nginx", "-s", "reload"}}},
        {"a -x ", {"a", {"-x", ""}}},
        {" b", {"", {"b"}}},
        {" ", {"", {""}}},
        {"", {"", {}}},
        {"sh -c 'nginx -s reload'", {"sh", {"-c", "'nginx", "-s", "reload'"}}},
        {"a\tb", {"a\tb", {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(command(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace certpull
