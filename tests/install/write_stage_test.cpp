/*
 * Tests writeCertificates, which installs a key and a certificate as a pair. A new pair gets modes
 * 0600 and 0644, and an existing pair is replaced. A failure on either file leaves the old pair
 * and the directory listing as they were, and a key and certificate naming one file are written
 * into it together. A failed allocation at any point either installs the pair whole or fails with
 * the memory message. SetUp's tree holds ssl/site.key and ssl/site.pem with old content, and
 * modeOf and entriesOf read back the permission bits and sorted listings the checks compare.
 */
#include "install/write_stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "support.h"

namespace certpull {
namespace {

namespace fs = std::filesystem;

using test::allocationsUntilFailure;
using test::errorOf;
using test::makeFile;
using test::readFile;

// The mask keeps permission, setuid, setgid and sticky bits and drops the file type.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sorting makes the comparison independent of the order the directory returns.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A tree holding an installed pair, ssl/site.key and ssl/site.pem.
class WriteStageTest : public test::TempTreeTest {
  protected:
    // If the base class failed to make the tree, the assertion stops SetUp before any file is
    // made.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TempTreeTest::SetUp());
        ssl_ = root_ + "/ssl";
        makeFile(ssl_ + "/site.key", "old key");
        makeFile(ssl_ + "/site.pem", "old pem");
    }

    std::string ssl_;
};

TEST_F(WriteStageTest, NewPairGetsItsModes) {
    ASSERT_TRUE(writeCertificates(root_ + "/new/site.key", "KEY", root_ + "/new/site.pem", "PEM"));

    EXPECT_EQ(readFile(root_ + "/new/site.key"), "KEY");
    EXPECT_EQ(readFile(root_ + "/new/site.pem"), "PEM");
    EXPECT_EQ(modeOf(root_ + "/new/site.key"), 0600u);
    EXPECT_EQ(modeOf(root_ + "/new/site.pem"), 0644u);
    // Only the two files exist, so no temporary was left beside them in the newly made directory.
    EXPECT_EQ(entriesOf(root_ + "/new"), (std::vector<std::string>{"site.key", "site.pem"}));
}

TEST_F(WriteStageTest, ExistingPairIsReplaced) {
    ASSERT_TRUE(writeCertificates(ssl_ + "/site.key", "KEY", ssl_ + "/site.pem", "PEM"));

    EXPECT_EQ(readFile(ssl_ + "/site.key"), "KEY");
    EXPECT_EQ(readFile(ssl_ + "/site.pem"), "PEM");
    EXPECT_EQ(entriesOf(ssl_), (std::vector<std::string>{"site.key", "site.pem"}));
}

// Whichever file fails, the installed pair stays as it was and nothing is left behind.
TEST_F(WriteStageTest, PairIsAllOrNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::string& ssl)> setup;
        std::string keyPath, pemPath, error;
    };
    // /dev/full accepts opening but fails every write with no space left, which makes a chosen
    // file fail after the path walk. "site.pem/x.pem" needs the existing file site.pem to be a
    // directory. A key path ending in "/" fails at open, and the certificate's directory "other"
    // must not exist afterwards, which shows the key is handled first.
    const std::vector<Case> cases = {
        {"certificate cannot be written",
         [](const std::string& ssl) { fs::create_symlink("/dev/full", ssl + "/full.pem"); },
         "/site.key", "/full.pem",
         "证书写入文件失败 error:write {ssl}/full.pem: no space left on device"},
        {"certificate directory cannot be made", [](const std::string&) {}, "/site.key",
         "/site.pem/x.pem",
         "创建目录 {ssl}/site.pem 失败 error:mkdir {ssl}/site.pem: not a directory"},
        {"key cannot be written: certificate left alone",
         [](const std::string& ssl) { fs::create_symlink("/dev/full", ssl + "/full.key"); },
         "/full.key", "/site.pem",
         "证书写入文件失败 error:write {ssl}/full.key: no space left on device"},
        {"key path names a directory: the certificate's directory is not made",
         [](const std::string&) {}, "/newdir/", "/other/site.pem",
         "证书写入文件失败 error:open {ssl}/newdir/: is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ssl_ is shared, so each case's links stay for later cases. The listing is taken after
        // setup, so it includes them.
        c.setup(ssl_);
        const std::vector<std::string> before = entriesOf(ssl_);

        const Status result = writeCertificates(ssl_ + c.keyPath, "KEY", ssl_ + c.pemPath, "PEM");

        EXPECT_EQ(errorOf(result), test::substitute(c.error, "{ssl}", ssl_));
        EXPECT_EQ(readFile(ssl_ + "/site.key"), "old key");
        EXPECT_EQ(readFile(ssl_ + "/site.pem"), "old pem");
        // The key's own directory is made before its path turns out to be one.
        fs::remove_all(ssl_ + "/newdir");
        // After the failure, the listing must match the snapshot exactly, with no temporaries
        // added.
        EXPECT_EQ(entriesOf(ssl_), before);
    }
}

// Key and certificate named as one file: written once, key first, then the
// certificate, and no second write replaces the key.
TEST_F(WriteStageTest, OneFileNamedTwiceHoldsBoth) {
    struct Case {
        const char* name;
        std::function<void(const std::string& ssl)> setup;
        std::string keyPath, pemPath, key;
        mode_t mode;
    };
    const auto none = [](const std::string&) {};
    // Every case resolves both paths to one file: by the same name, by another spelling, through a
    // symlink, or through a hard link. A key without its last newline gets one before the
    // certificate ("KEY" becomes "KEY\nPEM\n"). A new file takes the key's 0600 rather than 0644,
    // and an existing file keeps its 0640.
    const std::vector<Case> cases = {
        {"the same new path", none, "/both.pem", "/both.pem", "KEY\n", 0600},
        {"a key without its last newline", none, "/both.pem", "/both.pem", "KEY", 0600},
        {"the same path spelt twice ways", none, "/both.pem", "//./both.pem", "KEY\n", 0600},
        {"a link to a file still to be made",
         [](const std::string& ssl) { fs::create_symlink("both.pem", ssl + "/link.pem"); },
         "/link.pem", "/both.pem", "KEY\n", 0600},
        {"an existing file keeps its mode",
         [](const std::string& ssl) { makeFile(ssl + "/both.pem", "old", fs::perms(0640)); },
         "/both.pem", "/both.pem", "KEY\n", 0640},
        {"two hard links to one file",
         [](const std::string& ssl) {
             makeFile(ssl + "/both.pem", "old", fs::perms(0640));
             fs::create_hard_link(ssl + "/both.pem", ssl + "/other.pem");
         },
         "/other.pem", "/both.pem", "KEY\n", 0640},
        {"a link to an existing file",
         [](const std::string& ssl) {
             makeFile(ssl + "/both.pem", "old", fs::perms(0600));
             fs::create_symlink(ssl + "/both.pem", ssl + "/link.pem");
         },
         "/both.pem", "/link.pem", "KEY\n", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(ssl_);
        ASSERT_TRUE(writeCertificates(ssl_ + c.keyPath, c.key, ssl_ + c.pemPath, "PEM\n"));
        EXPECT_EQ(readFile(ssl_ + "/both.pem"), "KEY\nPEM\n");
        EXPECT_EQ(readFile(ssl_ + c.keyPath), "KEY\nPEM\n");
        EXPECT_EQ(modeOf(ssl_ + "/both.pem"), c.mode);
        // fs::remove ignores names that are absent, so every case can clear all three before the
        // listing is checked.
        for (const std::string name : {"both.pem", "link.pem", "other.pem"})
            fs::remove(ssl_ + "/" + name);
        EXPECT_EQ(entriesOf(ssl_), (std::vector<std::string>{"site.key", "site.pem"}));
    }
}

// Runs out of memory at each allocation of the stage in turn, for a new and
// for an existing pair, the files with unnamed temporaries and in place: every
// run either installs the pair or fails with the memory message, leaving the
// old pair whole and no other file.
TEST_F(WriteStageTest, RunningOutOfMemoryNeverSplitsThePair) {
    // 64 KiB each makes the stage allocate buffers of real size.
    const std::string key(64 * 1024, 'k');
    const std::string pem(64 * 1024, 'p');
    struct Case {
        const char* name;
        bool existing;
        bool hardLinked;
    };
    for (const Case& c : {Case{"new pair", false, false}, Case{"existing pair", true, false},
                          Case{"hard-linked pair", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string dir = root_ + "/" + c.name;
        const std::string keyPath = dir + "/site.key";
        const std::string pemPath = dir + "/site.pem";
        bool installed = false;
        // n is how many allocations succeed before the next one fails, and it grows until a run
        // installs the pair. Each attempt rebuilds the directory from scratch, and 10000 bounds
        // the search.
        for (long n = 1; n <= 10000 && !installed; ++n) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            std::vector<std::string> expected;
            if (c.existing) {
                makeFile(dir + "/site.key", "old key");
                makeFile(dir + "/site.pem", "old pem");
                expected = {"site.key", "site.pem"};
            }
            if (c.hardLinked) {
                fs::create_hard_link(dir + "/site.key", dir + "/other.key");
                fs::create_hard_link(dir + "/site.pem", dir + "/other.pem");
                expected = {"other.key", "other.pem", "site.key", "site.pem"};
            }
            allocationsUntilFailure = n;
            const Status result = writeCertificates(keyPath, key, pemPath, pem);
            // Setting this back right after the call keeps the test's own reads and comparisons
            // outside the limit.
            allocationsUntilFailure = 0;
            if (result) {
                installed = true;
                EXPECT_TRUE(readFile(dir + "/site.key") == key);
                EXPECT_TRUE(readFile(dir + "/site.pem") == pem);
                continue;
            }
            // Any other error text means the failure surfaced somewhere other than as the memory
            // message.
            ASSERT_EQ(result.error(), "证书写入文件失败 error:cannot allocate memory") << n;
            if (c.existing) {
                EXPECT_EQ(readFile(dir + "/site.key"), "old key") << n;
                EXPECT_EQ(readFile(dir + "/site.pem"), "old pem") << n;
            }
            // For the hard-linked case, the other.* names stay in the listing, and no temporary
            // may be left beside them.
            EXPECT_EQ(entriesOf(dir), expected) << n;
        }
        EXPECT_TRUE(installed) << "never got through";
    }
}

}  // namespace
}  // namespace certpull
