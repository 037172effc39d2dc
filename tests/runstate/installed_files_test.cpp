#include "runstate/installed_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "openssl_tool.h"
#include "support.h"

namespace certpull {
namespace {

using test::allocationsUntilFailure;
using test::makeFile;

using InstalledFilesTest = test::CertificateFilesTest;

TEST_F(InstalledFilesTest, InstalledFileFactsAndFaults) {
    const std::string path = root_ + "/site.pem";
    const std::int64_t now = std::time(nullptr);
    // Exactly the bound is read; one byte more is refused before any parsing.
    std::string atBound = key_ + leaf_;
    atBound.resize(1024 * 1024, '\n');
    std::string pastBound = atBound + "\n";
    struct Case {
        const char* what;
        std::string content;  // nothing is made for "(none)"
        std::string subject;
        std::int64_t daysLeft;
        std::string error;
    } const cases[] = {
        {"leaf", leaf_, "CN=leaf.test,O=Example Org", 30, ""},
        {"trusted first, chain after", trusted_ + other_, "CN=leaf.test,O=Example Org", 30, ""},
        {"other first", other_ + leaf_, "CN=other.test", 90, ""},
        {"exactly the bound", atBound, "CN=leaf.test,O=Example Org", 30, ""},
        {"past the bound", pastBound, "", 0, path + ": larger than 1 MiB"},
        {"key only", key_, "", 0, path + ": no certificate"},
        {"garbage",
         "\x7f"
         "ELF garbage",
         "", 0, path + ": no certificate"},
        {"(none)", "", "", 0, "open " + path + ": no such file or directory"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        if (std::string_view(c.what) != "(none)") makeFile(path, c.content);
        const Result<CertificateInfo> info = installedCertificate(path);
        if (!c.error.empty()) {
            EXPECT_EQ(info ? "(facts)" : info.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(info) << c.what << ": " << info.error();
        EXPECT_EQ(info->subject, c.subject) << c.what;
        // openssl sets notAfter to its start plus the days, to the second.
        EXPECT_NEAR(static_cast<double>(info->notAfter - now), c.daysLeft * 86400.0, 120) << c.what;
    }
}

TEST_F(InstalledFilesTest, LinksAreFollowedOnlyRegularFilesRead) {
    std::filesystem::create_directory("store");
    makeFile("store/live.pem", leaf_);
    std::filesystem::create_symlink("store/live.pem", "site.pem");
    const Result<CertificateInfo> linked = installedCertificate("site.pem");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->subject, "CN=leaf.test,O=Example Org");

    ASSERT_EQ(::mkfifo("fifo.pem", 0600), 0);
    const Result<CertificateInfo> fifo = installedCertificate("fifo.pem");  // no writer: no stall
    EXPECT_EQ(fifo ? "" : fifo.error(), "fifo.pem: not a regular file");
    const Result<CertificateInfo> directory = installedCertificate("store");
    EXPECT_EQ(directory ? "" : directory.error(), "store: not a regular file");
}

TEST_F(InstalledFilesTest, MemoryThatRunsOutIsToldNeverThrown) {
    const std::string path = root_ + "/site.pem";
    makeFile(path, key_ + trusted_ + other_);
    bool read = false;
    for (long n = 1; n <= 1000 && !read; ++n) {
        allocationsUntilFailure = n;
        const Result<CertificateInfo> info = installedCertificate(path);
        allocationsUntilFailure = 0;
        if (info) {
            read = true;
            EXPECT_EQ(info->subject, "CN=leaf.test,O=Example Org");
        } else {
            ASSERT_EQ(info.error(), "out of memory") << n;
        }
    }
    EXPECT_TRUE(read) << "never got through";
}

}  // namespace
}  // namespace certpull
