#include "config/sandbox_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace certpull::runner {
namespace {

namespace fs = std::filesystem;

class WritableDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/certpull-sandbox-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = fs::canonical(pattern).string();
        fs::create_directories(root_ + "/real/ssl");
        fs::create_symlink(root_ + "/real", root_ + "/link");
        std::FILE* file = std::fopen((root_ + "/plain").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string root_;
};

TEST_F(WritableDirectory, IsTheDirectoryOrWhatExistsAboveIt) {
    const struct {
        std::string path;  // under root_ unless it starts with '!'
        std::string expected;
    } cases[] = {
        {"/real/ssl/site.key", "/real/ssl"},
        // Missing levels are made by the run, in the directory that exists.
        {"/real/ssl/new/deeper/site.key", "/real/ssl"},
        {"/real/missing/site.key", "/real"},
        // Links resolved, as systemd resolves them when it sets up the sandbox.
        {"/link/ssl/site.key", "/real/ssl"},
        {"/link/ssl//site.key", "/real/ssl"},
        {"/real/ssl/../site.key", "/real"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writableDirectoryOf(root_ + c.path), root_ + c.expected) << c.path;
    }
    for (const std::string& path :
         {std::string("relative/site.key"), std::string("/site.key"),
          std::string("/nonexistent-top/x/site.key"), root_ + "/plain/site.key"}) {
        EXPECT_EQ(writableDirectoryOf(path), std::nullopt) << path;
    }
}

// The generator judges a path as a run walks it: what another user could
// redirect is left out, never opened to the sandbox.
TEST_F(WritableDirectory, APathAnotherUserCouldRedirectIsLeftOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's link";
    constexpr uid_t nobody = 65534;
    fs::create_directory_symlink("/usr", root_ + "/theirs");
    ASSERT_EQ(::lchown((root_ + "/theirs").c_str(), nobody, nobody), 0);
    fs::create_directories(root_ + "/open/ssl");
    fs::permissions(root_ + "/open", fs::perms::all);
    for (const std::string& path : {root_ + "/theirs/site.key", root_ + "/open/ssl/site.key"}) {
        EXPECT_EQ(writableDirectoryOf(path), std::nullopt) << path;
    }
    // Root's own link to the same place is followed.
    fs::create_directory_symlink("/usr", root_ + "/ours");
    EXPECT_EQ(writableDirectoryOf(root_ + "/ours/site.key"), "/usr");
}

TEST_F(WritableDirectory, AnInstanceGivesEachDirectoryOnce) {
    InstanceConfig config;
    config.key = root_ + "/real/ssl/site.key";
    config.pem = root_ + "/link/ssl/site.pem";
    config.metricsDir = root_ + "/real/metrics";
    EXPECT_EQ(writableDirectories(config),
              (std::vector<std::string>{root_ + "/real", root_ + "/real/ssl"}));
}

TEST(DropInText, QuotesEachDirectoryAndLeavesOutWhatAUnitCannotSay) {
    const std::string text = dropInText(
        "/etc/certpull/a.conf",
        {"/etc/nginx/ssl", "/srv/100%", "/srv/with space", "/srv/quo\"te", "/srv/back\\slash"});
    EXPECT_NE(text.find("from /etc/certpull/a.conf:"), std::string::npos);
    EXPECT_NE(text.find("\n[Service]\nReadWritePaths=\"-/etc/nginx/ssl\"\n"
                        "ReadWritePaths=\"-/srv/100%%\"\n"
                        "ReadWritePaths=\"-/srv/with space\"\n# left out"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("/srv/quo"), std::string::npos);
    EXPECT_EQ(text.find("/srv/back"), std::string::npos);
}

TEST(UnitInstanceName, TakesWhatAUnitNameHolds) {
    for (const char* name : {"www.example.org", "a-b_c:d", "X1"}) {
        EXPECT_TRUE(isUnitInstanceName(name)) << name;
    }
    for (const char* name : {"", "with space", "ü", "a@b", "a/b"}) {
        EXPECT_FALSE(isUnitInstanceName(name)) << name;
    }
}

}  // namespace
}  // namespace certpull::runner
