#include "install/write_stage.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/directory.h"
#include "install/path_walk.h"
#include "install/pending_file.h"

#include "support.h"

namespace certpull {
namespace {

namespace fs = std::filesystem;

// Bytes a text conversion or an added newline would change.
constexpr char kBytes[] = "-----BEGIN KEY-----\r\n\0\xff tail";
const std::string kContent(kBytes, sizeof kBytes - 1);

using test::errorOf;
using test::makeFile;
using test::readFile;
using test::substitute;

struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// Hidden entries anywhere below `root`: what a left-over temporary file would be.
std::vector<std::string> hiddenEntries(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().starts_with('.')) found.push_back(entry.path());
    }
    return found;
}

// One file installed the way the pair's writer installs each of its two:
// staged beside the target, then put in place and made durable.
Status writeFile(const std::string& path, std::string_view content, mode_t perm) {
    Result<PendingFile> file = stageFile(path, content, perm);
    if (!file) return fail(file.error());
    if (Status done = file->commit(); !done) return done;
    return file->syncDirectory();
}

class WriteFileTest : public test::TempTreeTest {};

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

struct PathCase {
    const char* name;
    std::function<void()> setup;  // runs inside the case's own tree
    std::string path;
    std::string error;           // empty for success
    std::string written;         // where the content must end up
    std::string stillLink = "";  // a link that must survive
};

TEST_F(WriteFileTest, PathCases) {
    const std::vector<PathCase> cases = {
        {"missing levels", [] {}, "{root}/a/b/c/site.key", "", "{root}/a/b/c/site.key"},
        {"doubled slashes", [] {}, "{root}//a//b//site.key", "", "{root}/a/b/site.key"},
        {"dot dot after a missing level", [] {}, "{root}/new/../site.key", "", "{root}/site.key"},
        {"ends in a slash", [] {}, "{root}/dir/",
         "证书写入文件失败 error:open {root}/dir/: is a directory", ""},
        {"regular file in the chain", [] { makeFile("f", "x"); }, "{root}//f//sub//site.key",
         "创建目录 {root}/f/sub 失败 error:mkdir {root}/f: not a directory", ""},
        {"link to a directory as a level",
         [] {
             fs::create_directory("real");
             fs::create_directory_symlink("real", "link");
         },
         "{root}/link/sub/site.key", "", "{root}/real/sub/site.key", "{root}/link"},
        {"link as the target",
         [] {
             makeFile("real.key", "old");
             fs::create_symlink("real.key", "site.key");
         },
         "{root}/site.key", "", "{root}/real.key", "{root}/site.key"},
        {"chain of relative links",
         [] {
             fs::create_directory("sub");
             makeFile("sub/real.key", "old");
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
             fs::create_symlink("a.key", "b.key");
         },
         "{root}/a.key",
         "证书写入文件失败 error:open {root}/a.key: too many levels of symbolic links", "",
         "{root}/a.key"},
        {"dot dot is the real directory's parent",
         [] {
             fs::create_directories("real/inner");
             fs::create_directory_symlink("real/inner", "link");
         },
         "{root}/link/../site.key", "", "{root}/real/site.key", "{root}/link"},
        {"dot dot from the working directory",
         [] {
             fs::create_directories("real/inner");
             fs::create_directory_symlink("real/inner", "link");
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
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PathCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string root = root_ + "/" + std::to_string(i);
        fs::create_directory(root);
        fs::current_path(root);
        c.setup();

        const Status result = writeFile(substitute(c.path, "{root}", root), kContent, 0600);

        EXPECT_EQ(errorOf(result), substitute(c.error, "{root}", root));
        if (!c.written.empty()) {
            EXPECT_EQ(readFile(substitute(c.written, "{root}", root)), kContent);
        }
        if (!c.stillLink.empty()) {
            EXPECT_TRUE(fs::is_symlink(substitute(c.stillLink, "{root}", root)));
        }
        EXPECT_EQ(hiddenEntries(root), std::vector<std::string>{});
    }
}

struct ModeCase {
    mode_t umask;
    int existing;  // mode of the old file, -1 for none
    mode_t perm;
    mode_t expected;
};

TEST_F(WriteFileTest, ModesUnderTheUmask) {
    const std::vector<ModeCase> cases = {
        {022, -1, 0600, 0600},    // new key
        {022, -1, 0666, 0644},    // new certificate
        {077, -1, 0666, 0600},    // a stricter umask
        {0, -1, 0666, 0644},      // no umask: still not writable by others
        {002, -1, 0666, 0644},    // nor by the group
        {022, 0644, 0600, 0644},  // a world-readable key stays so
        {027, 0606, 0666, 0606},  // the umask does not narrow an existing file
    };
    for (const ModeCase& c : cases) {
        const std::string dir = root_ + "/" + std::to_string(c.umask) + "-" +
                                std::to_string(c.existing) + "-" + std::to_string(c.perm);
        SCOPED_TRACE(dir);  // umask, old mode, perm, in decimal
        const std::string path = dir + "/site.key";
        ::umask(c.umask);
        if (c.existing >= 0) {
            fs::create_directory(dir);
            makeFile(path, "old");
            ::chmod(path.c_str(), static_cast<mode_t>(c.existing));
        }

        ASSERT_TRUE(writeFile(path, kContent, c.perm));

        EXPECT_EQ(statOf(path).st_mode & 07777, c.expected);
        if (c.existing < 0) {
            EXPECT_EQ(statOf(dir).st_mode & 07777, 0777 & ~c.umask & ~022);
        }
    }
}

TEST_F(WriteFileTest, ExistingFileIsReplacedWhole) {
    const std::string path = root_ + "/site.key";
    makeFile(path, "old content that is longer than the new one", fs::perms(0640));
    const ino_t oldInode = statOf(path).st_ino;

    ASSERT_TRUE(writeFile(path, kContent, 0600));

    const struct stat info = statOf(path);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(info.st_ino, oldInode);
    EXPECT_EQ(readFile(path), kContent);
}

TEST_F(WriteFileTest, ExistingFileKeepsItsOwner) {
    CERTPULL_REQUIRE_ROOT();  // only root gives a file to another owner
    const std::string path = root_ + "/site.key";
    makeFile(path, "old");
    ASSERT_EQ(::chown(path.c_str(), 1234, 2345), 0);

    ASSERT_TRUE(writeFile(path, kContent, 0600));

    const struct stat info = statOf(path);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 2345u);
}

TEST_F(WriteFileTest, HardLinkedFileIsWrittenInPlace) {
    const std::string path = root_ + "/site.key";
    const std::string other = root_ + "/other-name.key";
    makeFile(path, "old content that is longer than the new one");
    fs::create_hard_link(path, other);

    ASSERT_TRUE(writeFile(path, kContent, 0600));

    EXPECT_EQ(readFile(other), kContent);
    EXPECT_EQ(statOf(path).st_nlink, 2u);
}

// The walk's descriptor is what the write uses: a directory swapped for a
// link between the two cannot send the file elsewhere.
TEST_F(WriteFileTest, DirectorySwappedAfterTheWalkIsNotFollowed) {
    const std::string ssl = root_ + "/ssl";
    makeFile(ssl + "/site.key", "old");
    fs::create_directory(root_ + "/decoy");
    Result<WalkedPath> walked = walkPath(ssl + "/site.key", Levels::create);
    ASSERT_TRUE(walked) << walked.error();
    fs::rename(ssl, root_ + "/moved");
    fs::create_directory_symlink(root_ + "/decoy", ssl);

    Result<PendingFile> file =
        PendingFile::prepare(ssl + "/site.key", std::move(*walked), kContent, 0600);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->commit());
    ASSERT_TRUE(file->syncDirectory());

    EXPECT_EQ(readFile(root_ + "/moved/site.key"), kContent);
    EXPECT_TRUE(fs::is_empty(root_ + "/decoy"));
}

TEST_F(WriteFileTest, BindMountedFileIsWrittenInPlace) {
    CERTPULL_REQUIRE_ROOT();
    const std::string source = root_ + "/source.key";
    const std::string path = root_ + "/site.key";
    makeFile(source, "old");
    makeFile(path, "");
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts unavailable here";  // root without the capability
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{path};

    ASSERT_TRUE(writeFile(path, kContent, 0600));

    EXPECT_EQ(readFile(source), kContent);
}

}  // namespace
}  // namespace certpull
