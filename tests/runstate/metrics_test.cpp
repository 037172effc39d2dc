#include "runstate/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support.h"

namespace certpull {
namespace {

using test::errorOf;
using test::readFile;

// Dashboards and alerts match these names and lines; a quote, backslash or
// line break in a name must not end its label.
TEST(MetricsText, KeepsTheSeriesAndEscapesTheLabels) {
    const std::string labels = "{certpull_instance=\"w\\\\eb\\n\",domain=\"a\\\"b\\\\c\"}";
    EXPECT_EQ(metricsText({.instance = "w\\eb\n",
                           .domain = "a\"b\\c",
                           .lastRun = 100,
                           .success = false,
                           .lastSuccess = 0,
                           .expiry = 200,
                           .cause = "failed at the request: \"x\\y\"\n\xff"}),
              "# HELP certpull_last_run_timestamp_seconds When the last renewal run started.\n"
              "# TYPE certpull_last_run_timestamp_seconds gauge\n"
              "certpull_last_run_timestamp_seconds" +
                  labels +
                  " 100\n"
                  "# HELP certpull_last_run_success Whether the last renewal run succeeded (1) or "
                  "failed (0).\n"
                  "# TYPE certpull_last_run_success gauge\n"
                  "certpull_last_run_success" +
                  labels +
                  " 0\n"
                  "# HELP certpull_last_success_timestamp_seconds When the last successful "
                  "renewal run started; 0 for never.\n"
                  "# TYPE certpull_last_success_timestamp_seconds gauge\n"
                  "certpull_last_success_timestamp_seconds" +
                  labels +
                  " 0\n"
                  "# HELP certpull_certificate_expiry_timestamp_seconds When the installed "
                  "certificate expires (notAfter).\n"
                  "# TYPE certpull_certificate_expiry_timestamp_seconds gauge\n"
                  "certpull_certificate_expiry_timestamp_seconds" +
                  labels +
                  " 200\n"
                  "# HELP certpull_last_run_failure_info Why the last renewal run did not "
                  "succeed, in the cause label; 1.\n"
                  "# TYPE certpull_last_run_failure_info gauge\n"
                  "certpull_last_run_failure_info" +
                  labels.substr(0, labels.size() - 1) +
                  ",cause=\"failed at the request: \\\"x\\\\y\\\"\\n\uFFFD\"} 1\n");
    const std::string unknown = metricsText({.instance = "i",
                                             .domain = "d",
                                             .lastRun = 1,
                                             .success = true,
                                             .lastSuccess = 1,
                                             .expiry = std::nullopt,
                                             .cause = "not shown for a success"});
    EXPECT_EQ(unknown.find("expiry"), std::string::npos);
    EXPECT_EQ(unknown.find("failure"), std::string::npos);
    EXPECT_NE(unknown.find("certpull_last_run_success{certpull_instance=\"i\",domain=\"d\"} 1\n"),
              std::string::npos);
}

class WriteMetrics : public test::TempTreeTest {
  protected:
    std::string prom(const std::string& directory) const {
        return directory + "/certpull-web.prom";
    }
};

// The exporter reads the file as its own user, so it is 0644 under any
// umask, and whole at every moment: no temporary file is left beside it.
TEST_F(WriteMetrics, ReplacesTheFileWholeAs0644UnderAnyUmask) {
    const std::string directory = root_ + "/textfile";
    for (const Durability durability : {Durability::synced, Durability::unsynced}) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
            ::umask(mask);
            const std::string text = "x " + std::to_string(mask) + "\n";
            ASSERT_EQ(errorOf(writeMetrics(directory, "web", text, durability)), "");
            struct stat info {};
            ASSERT_EQ(::stat(prom(directory).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0644u) << mask;
            EXPECT_EQ(readFile(prom(directory)), text);
            EXPECT_EQ(test::hiddenEntries(root_), std::vector<std::string>());
        }
    }
    ::umask(022);
    struct stat made {};
    ASSERT_EQ(::stat(directory.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0755u);  // made by the first write
}

// Debian's node exporter owns its textfile directory and the home above it.
// Its user may have the file, but no link it plants is followed: a planted
// link is refused, and what it points at stays as it was.
TEST_F(WriteMetrics, TakesTheExportersDirectoryButNoLinkItPlants) {
    CERTPULL_REQUIRE_ROOT();
    const uid_t exporter = 100;
    const std::string home = root_ + "/prometheus";
    const std::string directory = home + "/node-exporter";
    std::filesystem::create_directories(directory);
    ASSERT_EQ(::chown(home.c_str(), exporter, exporter), 0);
    ASSERT_EQ(::chown(directory.c_str(), exporter, exporter), 0);
    ASSERT_EQ(errorOf(writeMetrics(directory, "web", "a 1\n", Durability::synced)), "");
    EXPECT_EQ(readFile(prom(directory)), "a 1\n");

    const std::string secret = root_ + "/secret";
    test::makeFile(secret, "root's\n");
    const std::string elsewhere = root_ + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    struct Plant {
        const char* name;
        std::string link;    // planted by the exporter's user
        std::string target;  // where it points
        std::string refusal;
    };
    const Plant plants[] = {
        {"the file", prom(directory), secret, "link " + prom(directory) + " is owned by uid 100"},
        {"the directory", home + "/other", elsewhere,
         "link " + home + "/other is owned by uid 100"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        std::filesystem::remove(plant.link);
        ASSERT_EQ(::symlink(plant.target.c_str(), plant.link.c_str()), 0);
        ASSERT_EQ(::lchown(plant.link.c_str(), exporter, exporter), 0);
        const std::string directoryGiven = plant.link == prom(directory) ? directory : plant.link;
        const std::string error =
            errorOf(writeMetrics(directoryGiven, "web", "b 2\n", Durability::synced));
        EXPECT_NE(error.find(plant.refusal), std::string::npos) << error;
        EXPECT_EQ(readFile(secret), "root's\n");
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
}

// A directory any other user may write to is still refused, as for every
// file the runner writes.
TEST_F(WriteMetrics, RefusesADirectoryWritableByOthers) {
    const std::string directory = root_ + "/open";
    std::filesystem::create_directory(directory);
    ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
    EXPECT_EQ(errorOf(writeMetrics(directory, "web", "a 1\n", Durability::synced)),
              "open " + prom(directory) + ": directory " + directory +
                  " is writable by others (mode 0777)");
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

}  // namespace
}  // namespace certpull
