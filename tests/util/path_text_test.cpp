#include "util/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace certpull {
namespace {

TEST(DirectoryOf, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b/c/site.key", "/a/b/c"},
        {"//a//b//site.key", "/a/b"},
        {"/site.key", "/"},
        {"/a/b/", "/a/b"},
        {"/", "/"},
        {"/new/../site.key", "/new/.."},
        {"/./a/site.key", "/./a"},
        {"ssl/site.key", "ssl"},
        {"a//b//site.key", "a/b"},
        {"../site.key", ".."},
        {"./site.key", "."},
        {"site.key", "."},
    };
    for (const auto& [path, directory] : cases) EXPECT_EQ(directoryOf(path), directory) << path;
}

// The rules the runner's and the generator's paths are taken apart by.
TEST(PathText, PiecesAndParents) {
    EXPECT_EQ(pathPieces("//a//b/"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(pathPieces("a/./b"), (std::vector<std::string_view>{"a", ".", "b"}));
    EXPECT_TRUE(pathPieces("/").empty());
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        // path, lastPiece, beforeLastPiece, parentOf
        {"/etc/certpull/a.conf", "a.conf", "/etc/certpull", "/etc/certpull"},
        {"/a.conf", "a.conf", "/", "/"},
        {"conf/a.conf", "a.conf", "conf", "conf"},
        {"conf/a.conf/", "", "conf/a.conf", "conf"},
        {"/a/b//", "", "/a/b/", "/a"},
        {"a.conf", "a.conf", "/", "/"},
        {"/", "", "/", "/"},
    };
    for (const auto& [path, last, before, parent] : cases) {
        EXPECT_EQ(lastPiece(path), last) << path;
        EXPECT_EQ(beforeLastPiece(path), before) << path;
        EXPECT_EQ(parentOf(path), parent) << path;
    }
}

}  // namespace
}  // namespace certpull
