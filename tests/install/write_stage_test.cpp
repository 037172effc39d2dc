#include "install/write_stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support.h"

namespace certpull {
namespace {

namespace fs = std::filesystem;

using test::errorOf;
using test::makeFile;
using test::readFile;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A tree holding an installed pair, ssl/site.key and ssl/site.pem, under umask 022.
class WriteStageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedMask_ = ::umask(022);
        char name[] = "/tmp/certpull-stage-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        ssl_ = root_ + "/ssl";
        fs::create_directory(ssl_);
        makeFile(ssl_ + "/site.key", "old key");
        makeFile(ssl_ + "/site.pem", "old pem");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        ::umask(savedMask_);
    }

    std::string root_;
    std::string ssl_;
    mode_t savedMask_ = 0;
};

TEST_F(WriteStageTest, NewPairGetsItsModes) {
    ASSERT_TRUE(writeCertificates(root_ + "/new/site.key", "KEY", root_ + "/new/site.pem", "PEM"));

    EXPECT_EQ(readFile(root_ + "/new/site.key"), "KEY");
    EXPECT_EQ(readFile(root_ + "/new/site.pem"), "PEM");
    EXPECT_EQ(modeOf(root_ + "/new/site.key"), 0600u);
    EXPECT_EQ(modeOf(root_ + "/new/site.pem"), 0644u);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(ssl_);
        const std::vector<std::string> before = entriesOf(ssl_);

        const Status result = writeCertificates(ssl_ + c.keyPath, "KEY", ssl_ + c.pemPath, "PEM");

        std::string error = c.error;
        for (std::size_t at; (at = error.find("{ssl}")) != std::string::npos;)
            error.replace(at, 5, ssl_);
        EXPECT_EQ(errorOf(result), error);
        EXPECT_EQ(readFile(ssl_ + "/site.key"), "old key");
        EXPECT_EQ(readFile(ssl_ + "/site.pem"), "old pem");
        EXPECT_EQ(entriesOf(ssl_), before);
    }
}

}  // namespace
}  // namespace certpull
