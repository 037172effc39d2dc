#include "install/pending_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/path_walk.h"
#include "install/write_stage.h"
#include "support.h"
#include "write_file.h"

namespace certpull {
namespace {

namespace fs = std::filesystem;

using test::fileContent;
using test::makeFile;
using test::readFile;
using test::writeFile;

struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

class PendingFileTest : public test::TempTreeTest {};

struct ModeCase {
    mode_t umask;
    int existing;  // mode of the old file, -1 for none
    mode_t perm;
    mode_t expected;
};

TEST_F(PendingFileTest, ModesUnderTheUmask) {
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

        ASSERT_TRUE(writeFile(path, fileContent, c.perm));

        EXPECT_EQ(statOf(path).st_mode & 07777, c.expected);
        if (c.existing < 0) {
            EXPECT_EQ(statOf(dir).st_mode & 07777, 0777 & ~c.umask & ~022);
        }
    }
}

TEST_F(PendingFileTest, ExistingFileIsReplacedWhole) {
    const std::string path = root_ + "/site.key";
    makeFile(path, "old content that is longer than the new one", fs::perms(0640));
    const ino_t oldInode = statOf(path).st_ino;

    ASSERT_TRUE(writeFile(path, fileContent, 0600));

    const struct stat info = statOf(path);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(info.st_ino, oldInode);
    EXPECT_EQ(readFile(path), fileContent);
}

TEST_F(PendingFileTest, ExistingFileKeepsItsOwner) {
    CERTPULL_REQUIRE_ROOT();  // only root gives a file to another owner
    const std::string path = root_ + "/site.key";
    makeFile(path, "old");
    ASSERT_EQ(::chown(path.c_str(), 1234, 2345), 0);

    ASSERT_TRUE(writeFile(path, fileContent, 0600));

    const struct stat info = statOf(path);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 2345u);
}

TEST_F(PendingFileTest, HardLinkedFileIsWrittenInPlace) {
    const std::string path = root_ + "/site.key";
    const std::string other = root_ + "/other-name.key";
    makeFile(path, "old content that is longer than the new one");
    fs::create_hard_link(path, other);

    ASSERT_TRUE(writeFile(path, fileContent, 0600));

    EXPECT_EQ(readFile(other), fileContent);
    EXPECT_EQ(statOf(path).st_nlink, 2u);
}

// A file the run makes anew each time (metrics): whatever has its name is
// replaced by a file of the run's own in exactly its mode, never written
// through, and only temporaries of its own prefix are cleaned.
TEST_F(PendingFileTest, AFixedModeFileIsReplacedWholeWhateverWasThere) {
    const FilePolicy policy{.owners = Owners::anyDirectory,
                            .fixedMode = true,
                            .temporaryPrefix = ".certpull-own-",
                            .lockDirectory = false};
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& other);
    } const cases[] = {
        {"none", [](const std::string&, const std::string&) {}},
        {"a 0600 file",
         [](const std::string& at, const std::string&) { makeFile(at, "old", fs::perms(0600)); }},
        {"a hard link",
         [](const std::string& at, const std::string& second) {
             makeFile(at, "old");
             fs::create_hard_link(at, second);
         }},
        {"a FIFO", [](const std::string& at,
                      const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
    };
    ::umask(077);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory each: a run looks through one once.
        const std::string dir = root_ + "/" + std::to_string(++n);
        const std::string path = dir + "/site.prom";
        const std::string other = dir + "/other-name";
        makeFile(dir + "/.certpull-own-abcdefghij12.tmp", "stale");
        makeFile(dir + "/.certpull-abcdefghij12.tmp", "the pair's");
        c.make(path, other);

        ASSERT_EQ(test::errorOf(replaceFile(path, fileContent, 0644, policy)), "");

        const struct stat info = statOf(path);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(readFile(path), fileContent);
        if (fs::exists(other)) {
            EXPECT_EQ(readFile(other), "old");
        }
        EXPECT_FALSE(fs::exists(dir + "/.certpull-own-abcdefghij12.tmp"));
        EXPECT_TRUE(fs::exists(dir + "/.certpull-abcdefghij12.tmp"));
    }
}

// The walk's descriptor is what the write uses: a directory swapped for a
// link between the two cannot send the file elsewhere.
TEST_F(PendingFileTest, DirectorySwappedAfterTheWalkIsNotFollowed) {
    const std::string ssl = root_ + "/ssl";
    makeFile(ssl + "/site.key", "old");
    fs::create_directory(root_ + "/decoy");
    Result<WalkedPath, WriteError> walked = walkPath(ssl + "/site.key", Levels::create);
    ASSERT_TRUE(walked) << walked.error().reason;
    fs::rename(ssl, root_ + "/moved");
    fs::create_directory_symlink(root_ + "/decoy", ssl);

    Result<PendingFile> file =
        PendingFile::prepare(ssl + "/site.key", std::move(*walked), fileContent, 0600);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->commit());
    ASSERT_TRUE(file->syncDirectory());

    EXPECT_EQ(readFile(root_ + "/moved/site.key"), fileContent);
    EXPECT_TRUE(fs::is_empty(root_ + "/decoy"));
}

TEST_F(PendingFileTest, BindMountedFileIsWrittenInPlace) {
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

    ASSERT_TRUE(writeFile(path, fileContent, 0600));

    EXPECT_EQ(readFile(source), fileContent);
}

// The name goes with the last owner it was moved to, once, and stays when
// released: what a PendingFile relies on for its own default move.
TEST_F(PendingFileTest, TemporaryNameIsRemovedByItsLastOwnerOnly) {
    const UniqueFd directory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    for (const bool released : {false, true}) {
        makeFile(root_ + "/t", "x");
        {
            TemporaryName first;
            first.hold(directory.get(), "t");
            TemporaryName second(std::move(first));
            EXPECT_TRUE(first.empty());
            { const TemporaryName gone(std::move(first)); }
            EXPECT_TRUE(fs::exists(root_ + "/t"));
            if (released) second.release();
        }
        EXPECT_EQ(fs::exists(root_ + "/t"), released) << "released=" << released;
    }
}

}  // namespace
}  // namespace certpull
