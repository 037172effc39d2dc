#include "util/path_text.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace certpull
