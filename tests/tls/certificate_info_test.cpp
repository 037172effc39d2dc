#include "tls/certificate_info.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "openssl_tool.h"
#include "support.h"

namespace certpull {
namespace {

using test::allocationsUntilFailure;
using test::derOf;
using test::makeCertificate;
using test::makeFile;
using test::readFile;
using test::runOpenssl;

class CertificateInfoTest : public test::TempTreeTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TempTreeTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(makeCertificate("leaf", "/O=Example Org/CN=leaf.test", 30));
        ASSERT_NO_FATAL_FAILURE(makeCertificate("other", "/CN=other.test", 90));
        // The leaf with trust settings, as "openssl x509 -trustout" writes it.
        ASSERT_TRUE(runOpenssl({"x509", "-in", "leaf.pem", "-trustout", "-addtrust", "serverAuth",
                                "-out", "trusted.pem"}));
        leaf_ = readFile("leaf.pem");
        other_ = readFile("other.pem");
        key_ = readFile("leaf.key");
        trusted_ = readFile("trusted.pem");
        ASSERT_NE(trusted_.find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
        leafDer_ = derOf("leaf.pem");
        ASSERT_FALSE(leafDer_.empty());
    }

    std::string leaf_, other_, key_, trusted_, leafDer_;
};

std::string errorOf(const Result<std::string>& result) {
    return result ? std::string() : result.error();
}

TEST_F(CertificateInfoTest, TheFirstLeafBlockAsServersReadIt) {
    const std::string brokenBase64 =
        "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    std::string cutDer = leaf_;
    cutDer.replace(cutDer.find('\n') + 1, 8, "AAAAAAAA");  // valid base64, a broken certificate
    struct Case {
        const char* what;
        std::string pem;
        std::string error;  // "" when the leaf's DER is expected
    } const cases[] = {
        {"plain leaf", leaf_, ""},
        {"leaf, then its chain", leaf_ + other_, ""},
        {"key first, as in a combined file", key_ + leaf_ + other_, ""},
        {"text around the blocks", "subject=leaf\n" + leaf_ + "trailing words\n", ""},
        // The DER of the certificate alone: its trust settings are not presented.
        {"trusted certificate first", trusted_ + other_, ""},
        {"trusted certificate after a key", key_ + trusted_, ""},
        {"empty", "", "no certificate"},
        {"key only", key_, "no certificate"},
        {"garbage", "not a certificate at all\n\x01\x02", "no certificate"},
        {"broken block before the leaf", brokenBase64 + leaf_, "unreadable certificate"},
        {"leaf that does not decode", cutDer, "unreadable certificate"},
    };
    for (const Case& c : cases) {
        const Result<std::string> der = leafDer(c.pem);
        EXPECT_EQ(errorOf(der), c.error) << c.what;
        if (c.error.empty() && der) {
            EXPECT_TRUE(*der == leafDer_) << c.what;
        }
    }
    // Another first certificate gives its own DER, not the leaf's.
    const Result<std::string> otherFirst = leafDer(other_ + leaf_);
    ASSERT_TRUE(otherFirst);
    EXPECT_TRUE(*otherFirst == derOf("other.pem"));
}

TEST_F(CertificateInfoTest, InstalledFileFactsAndFaults) {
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

TEST(UtcTimeText, SecondsAsUtc) {
    EXPECT_EQ(utcTimeText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utcTimeText(1798761599), "2026-12-31T23:59:59Z");
    EXPECT_EQ(utcTimeText(4102444800), "2100-01-01T00:00:00Z");  // past 32-bit time_t
}

TEST_F(CertificateInfoTest, LinksAreFollowedOnlyRegularFilesRead) {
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

TEST_F(CertificateInfoTest, MemoryThatRunsOutIsToldNeverThrown) {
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
