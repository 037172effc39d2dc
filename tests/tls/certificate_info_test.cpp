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

using CertificateInfoTest = test::CertificateFilesTest;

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

TEST(UtcTimeText, SecondsAsUtc) {
    EXPECT_EQ(utcTimeText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utcTimeText(1798761599), "2026-12-31T23:59:59Z");
    EXPECT_EQ(utcTimeText(4102444800), "2100-01-01T00:00:00Z");  // past 32-bit time_t
}

}  // namespace
}  // namespace certpull
