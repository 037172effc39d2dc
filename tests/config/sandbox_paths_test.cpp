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

TEST_F(WritableDirectory, IsTheTargetsOwnDirectoryEvenWhileMissing) {
    const struct {
        std::string path;  // under root_
        std::string expected;
        bool missing;
    } cases[] = {
        {"/real/ssl/site.key", "/real/ssl", false},
        // Never a directory above: the missing levels are made before the sandbox.
        {"/real/ssl/new/deeper/site.key", "/real/ssl/new/deeper", true},
        {"/real/missing/site.key", "/real/missing", true},
        {"/real/missing/./x/../site.key", "/real/missing", true},
        // Made, then left again: the directory above is the one written into.
        {"/real/missing/../site.key", "/real", true},
        // Links resolved, as systemd resolves them when it sets up the sandbox.
        {"/link/ssl/site.key", "/real/ssl", false},
        {"/link/ssl//site.key", "/real/ssl", false},
        {"/link/new/site.key", "/real/new", true},
        {"/real/ssl/../site.key", "/real", false},
    };
    // Each case judged alone, and all of them by one judge, whose walks they share.
    TargetJudge shared;
    for (const auto& c : cases) {
        TargetJudge alone;
        for (TargetJudge* judge : {&alone, &shared}) {
            const auto found = judge->directoryOf(root_ + c.path, Writer::install);
            ASSERT_TRUE(found) << c.path;
            EXPECT_EQ(found->directory, root_ + c.expected) << c.path;
            EXPECT_EQ(found->missing, c.missing) << c.path;
        }
    }
    for (const std::string& path :
         {std::string("relative/site.key"), root_ + "/plain/site.key", root_ + "/plain/x/site.key",
          root_ + "/real/ssl/", root_ + "/real/missing/../../site.key"}) {
        EXPECT_EQ(shared.directoryOf(path, Writer::install), std::nullopt) << path;
    }
}

// A target that is a link is written where the link leads, so that is the
// directory named, even beside targets that share its directory's walk.
TEST_F(WritableDirectory, ALinkedTargetNamesTheDirectoryItLeadsTo) {
    fs::create_directories(root_ + "/elsewhere");
    fs::create_symlink(root_ + "/elsewhere/site.key", root_ + "/real/ssl/linked.key");
    // Looked up one by one, and among enough targets that the directory is listed.
    for (const int others : {0, 20}) {
        TargetJudge judge;
        for (int i = 0; i < others; ++i) {
            EXPECT_EQ(judge.directoryOf(root_ + "/real/ssl/" + std::to_string(i), Writer::install),
                      (TargetDirectory{root_ + "/real/ssl", false}));
        }
        EXPECT_EQ(judge.directoryOf(root_ + "/real/ssl/linked.key", Writer::install),
                  (TargetDirectory{root_ + "/elsewhere", false}))
            << others;
    }
}

// The generator judges a path as a run walks it: what another user could
// redirect is left out, never opened to the sandbox; an exporter's own
// directory holds the metrics, as the metrics writer allows.
TEST_F(WritableDirectory, APathAnotherUserCouldRedirectIsLeftOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's link";
    constexpr uid_t nobody = 65534;
    fs::create_directory_symlink("/usr", root_ + "/theirs");
    ASSERT_EQ(::lchown((root_ + "/theirs").c_str(), nobody, nobody), 0);
    fs::create_directories(root_ + "/open/ssl");
    fs::permissions(root_ + "/open", fs::perms::all);
    fs::create_directories(root_ + "/exporter/textfile");
    ASSERT_EQ(::chown((root_ + "/exporter").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown((root_ + "/exporter/textfile").c_str(), nobody, nobody), 0);
    for (const std::string& key : {root_ + "/theirs/site.key", root_ + "/open/ssl/site.key",
                                   root_ + "/exporter/textfile/site.key"}) {
        InstanceConfig config;
        config.key = key;
        config.pem = key;
        SandboxPaths paths;
        TargetJudge judge;
        paths.add(config, "www", judge);
        EXPECT_TRUE(paths.writable.empty()) << key;
    }
    InstanceConfig config;
    config.key = root_ + "/real/ssl/site.key";
    config.pem = config.key;
    config.metricsDir = root_ + "/exporter/textfile";
    SandboxPaths paths;
    TargetJudge judge;
    paths.add(config, "www", judge);
    paths.settle();
    EXPECT_EQ(paths.writable,
              (std::vector<std::string>{root_ + "/exporter/textfile", root_ + "/real/ssl"}));
}

TEST_F(WritableDirectory, AnInstanceGivesEachDirectoryOnceAndNeverASystemTree) {
    InstanceConfig config;
    config.key = root_ + "/real/ssl/site.key";
    config.pem = root_ + "/link/ssl/site.pem";
    config.metricsDir = root_ + "/real/metrics";
    SandboxPaths paths;
    TargetJudge judge;
    paths.add(config, "www", judge);
    paths.settle();
    EXPECT_EQ(paths.writable,
              (std::vector<std::string>{root_ + "/real/metrics", root_ + "/real/ssl"}));
    EXPECT_TRUE(paths.toMake.empty());
    EXPECT_EQ(paths.metricsToMake,
              std::vector<std::string>{root_ + "/real/metrics/certpull-www.prom"});
    EXPECT_TRUE(paths.refused.empty());

    // A file directly in a system tree, or a missing directory right below
    // one, gives never the tree itself.
    const struct {
        std::string key;
        std::vector<std::string> writable, refused;
    } cases[] = {
        {"/etc/site.key", {}, {"/etc"}},
        {"/site.key", {}, {"/"}},
        {"/var/lib/site.key", {}, {"/var/lib"}},
        {"/home/site.key", {}, {"/home"}},
        {"/etc/certpull-test-missing/ssl/site.key", {"/etc/certpull-test-missing/ssl"}, {}},
        {"/var/lib/certpull-test-missing/site.key", {"/var/lib/certpull-test-missing"}, {}},
        {"/usr/certpull-test-missing/site.key", {"/usr/certpull-test-missing"}, {}},
        {"/home/certpull-test-missing/ssl/site.key", {"/home/certpull-test-missing/ssl"}, {}},
    };
    for (const auto& c : cases) {
        SandboxPaths one;
        InstanceConfig single;
        single.key = single.pem = c.key;
        one.add(single, "www", judge);
        one.settle();
        EXPECT_EQ(one.writable, c.writable) << c.key;
        EXPECT_EQ(one.refused, c.refused) << c.key;
    }
}

TEST(DropInText, QuotesEachPathAndLeavesOutWhatAUnitCannotSay) {
    SandboxPaths paths;
    paths.writable = {"/etc/nginx/ssl", "/srv/100%",        "/srv/with space",
                      "/srv/quo\"te",   "/srv/back\\slash", "/srv/not-utf8-\xff"};
    paths.toMake = {"/etc/nginx/ssl/site.key", "/srv/100%/$HOME.pem", "/srv/quo\"te/k"};
    paths.metricsToMake = {"/var/lib/exporter/certpull/certpull-a.prom"};
    paths.refused = {"/etc"};
    const std::string text = dropInText("/etc/certpull/a.conf", paths, "/usr/lib/maker");
    EXPECT_NE(text.find("from /etc/certpull/a.conf:"), std::string::npos);
    EXPECT_NE(text.find("\n[Unit]\nSourcePath=/etc/certpull/a.conf\n"
                        "RequiresMountsFor=\"/etc/nginx/ssl\"\n"
                        "RequiresMountsFor=\"/srv/100%%\"\n"
                        "RequiresMountsFor=\"/srv/with space\"\n\n[Service]\n"
                        "# left out: /etc is a system tree"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nExecStartPre=+/usr/lib/maker --make-directories "
                        "\"/etc/nginx/ssl/site.key\" \"/srv/100%%/$$HOME.pem\" --metrics "
                        "\"/var/lib/exporter/certpull/certpull-a.prom\"\n"
                        "ReadWritePaths=\"-/etc/nginx/ssl\"\n"
                        "ReadWritePaths=\"-/srv/100%%\"\n"
                        "ReadWritePaths=\"-/srv/with space\"\n# left out"),
              std::string::npos)
        << text;
    for (const char* unsaid :
         {"/srv/quo", "/srv/back", "/srv/not-utf8", "\"-/etc\"", "ReadWritePaths=\"-/etc\"\n"}) {
        EXPECT_EQ(text.find(unsaid), std::string::npos) << unsaid;
    }

    // Nothing missing, nothing made before the sandbox.
    paths.toMake.clear();
    paths.metricsToMake.clear();
    EXPECT_EQ(dropInText("/etc/certpull", paths, "/m").find("ExecStartPre"), std::string::npos);
}

}  // namespace
}  // namespace certpull::runner
