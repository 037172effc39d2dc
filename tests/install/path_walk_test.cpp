/*
 * Tests where writeFile puts content along a target path: missing levels are made, doubled slashes
 * are merged, links are followed as levels or as the target, and relative paths are taken from the
 * working directory. Failures are reported with exact messages. Each case runs in its own numbered
 * directory, which also becomes the working directory, so setup lambdas and relative paths use
 * relative names. After each write, the content must be found at the written path, a listed link
 * must still be a link, a listed directory must exist, and hiddenEntries must be empty.
 */
#include "install/path_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/pending_file.h"
#include "support.h"
#include "write_file.h"

namespace certpull {
namespace {

namespace fs = std::filesystem;

using test::errorOf;
using test::fileContent;
using test::hiddenEntries;
using test::makeFile;
using test::readFile;
using test::substitute;
using test::writeFile;

// Where a target path leads, seen through the file written there.
class PathWalkTest : public test::TempTreeTest {};

// In every path field, "{root}" is replaced with the case's own directory before use.
struct PathCase {
    const char* name;
    std::function<void()> setup;  // runs inside the case's own tree
    std::string path;
    // The full message, with its prefix, the failing operation, the path as given, and the
    // lower-cased system reason.
    std::string error;           // empty for success
    std::string written;         // where the content must end up
    // Writing through a link changes the file it leads to and leaves the link as it is, even when
    // the write fails (for example /dev/full).
    std::string stillLink = "";  // a link that must survive
    // A level can be made even when the write then fails, or when ".." leaves it. "{root}/dir/"
    // makes dir and then cannot open it as a file.
    std::string made = "";       // a directory that must have been made
};

TEST_F(PathWalkTest, PathCases) {
    const std::vector<PathCase> cases = {
        {"missing levels", [] {}, "{root}/a/b/c/site.key", "", "{root}/a/b/c/site.key"},
        {"doubled slashes", [] {}, "{root}//a//b//site.key", "", "{root}/a/b/site.key"},
        {"dot dot after a missing level", [] {}, "{root}/new/../site.key", "", "{root}/site.key",
         "", "{root}/new"},
        {"ends in a slash", [] {}, "{root}/dir/",
         "证书写入文件失败 error:open {root}/dir/: is a directory", "", "", "{root}/dir"},
        {"regular file in the chain", [] { makeFile("f", "x"); }, "{root}//f//sub//site.key",
         "创建目录 {root}/f/sub 失败 error:mkdir {root}/f: not a directory", ""},
        {"link to a directory as a level",
         [] {
             fs::create_directory("real");
             // The link serves as a level, so the missing sub is made inside real.
             fs::create_directory_symlink("real", "link");
         },
         "{root}/link/sub/site.key", "", "{root}/real/sub/site.key", "{root}/link"},
        {"link as the target",
         [] {
             makeFile("real.key", "old");
             // site.key stays a link, and its target real.key receives the content.
             fs::create_symlink("real.key", "site.key");
         },
         "{root}/site.key", "", "{root}/real.key", "{root}/site.key"},
        {"chain of relative links",
         [] {
             fs::create_directory("sub");
             makeFile("sub/real.key", "old");
             // A relative link is resolved from the link's own directory, so sub/hop leads to
             // sub/real.key and not {root}/real.key.
             fs::create_symlink("real.key", "sub/hop");  // relative to sub
             fs::create_symlink("sub/hop", "site.key");
         },
         "{root}/site.key", "", "{root}/sub/real.key", "{root}/site.key"},
        {"link to a file not there yet", [] { fs::create_symlink("new.key", "site.key"); },
         "{root}/site.key", "", "{root}/new.key", "{root}/site.key"},
        {"link into a missing directory", [] { fs::create_symlink("gone/new.key", "site.key"); },
         "{root}/site.key",
         "证书写入文件失败 error:open {root}/site.key: no such file or directory", "",
         "{root}/site.key"},
        {"link to a device that is full", [] { fs::create_symlink("/dev/full", "site.key"); },
         "{root}/site.key", "证书写入文件失败 error:write {root}/site.key: no space left on device",
         "", "{root}/site.key"},
        {"a loop of links",
         [] {
             fs::create_symlink("b.key", "a.key");
             // Two links that point at each other make open fail with "too many levels of symbolic
             // links". The message names the given path, not a resolved one. Just above, a link
             // into the missing directory gone fails with ENOENT, because that directory is not
             // made through the link.
             fs::create_symlink("a.key", "b.key");
         },
         "{root}/a.key",
         "证书写入文件失败 error:open {root}/a.key: too many levels of symbolic links", "",
         "{root}/a.key"},
        {"dot dot is the real directory's parent",
         [] {
             fs::create_directories("real/inner");
             // ".." after a link moves to the parent of the link's target, which is real, and not
             // back to the case's directory as a path-text reduction would.
             fs::create_directory_symlink("real/inner", "link");
         },
         "{root}/link/../site.key", "", "{root}/real/site.key", "{root}/link"},
        {"dot dot from the working directory",
         [] {
             fs::create_directories("real/inner");
             fs::create_directory_symlink("real/inner", "link");
             // Working inside real/inner through the link, "../site.key" is resolved from the real
             // directory, so the content lands in real.
             fs::current_path("link");
         },
         "../site.key", "", "{root}/real/site.key"},
        {"name too long", [] {}, "{root}/" + std::string(300, 'n'),
         "证书写入文件失败 error:open {root}/" + std::string(300, 'n') + ": file name too long",
         ""},
        {"relative path", [] {}, "ssl//site.key", "", "{root}/ssl/site.key"},
        {"relative path blocked", [] { makeFile("ssl", "x"); }, "ssl/sub/site.key",
         "创建目录 ssl/sub 失败 error:mkdir ssl: not a directory", ""},
        {"bare name", [] {}, "site.key", "", "{root}/site.key"},
    };
    // The index names each case's directory, so no case sees another case's files or links.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PathCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string root = root_ + "/" + std::to_string(i);
        fs::create_directory(root);
        // The working directory moves before setup, because setup creates its entries with
        // relative names.
        fs::current_path(root);
        c.setup();

        // Every case writes the same fileContent with mode 0600. Only the path differs.
        const Status result = writeFile(substitute(c.path, "{root}", root), fileContent, 0600);

        // errorOf gives "" on success, so one comparison covers cases that should succeed and
        // cases that should fail.
        EXPECT_EQ(errorOf(result), substitute(c.error, "{root}", root));
        // Failing cases leave written empty, which skips the content check.
        if (!c.written.empty()) {
            EXPECT_EQ(readFile(substitute(c.written, "{root}", root)), fileContent);
        }
        if (!c.stillLink.empty()) {
            EXPECT_TRUE(fs::is_symlink(substitute(c.stillLink, "{root}", root)));
        }
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::is_directory(substitute(c.made, "{root}", root)));
        }
        // Every case, failing ones included, must leave no hidden entry in its directory.
        EXPECT_EQ(hiddenEntries(root), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace certpull
