#include "service/client_identity.h"

#include <gtest/gtest.h>
#include <openssl/ssl3.h>
#include <openssl/tls1.h>

#include <optional>
#include <string>

namespace certpull {
namespace {

TEST(ClientRefusal, RepliesThatRefuseTheCertificate) {
    const std::string page =
        "<html>\r\n<head><title>400 No required SSL certificate was sent</title></head>\r\n";
    const struct {
        long status;
        std::string body;
        std::optional<std::string> refusal;
    } cases[] = {
        {400, page, "client certificate refused: 400 No required SSL certificate was sent"},
        {400, "<title>400 The SSL certificate error</title>",
         "client certificate refused: 400 The SSL certificate error"},
        // The service's own answers, whatever they hold, are judged as answers.
        {200, page, std::nullopt},
        {400, "<title>400 Bad Request</title>", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusedByReply(c.status, c.body), c.refusal) << c.status << " " << c.body;
    }
}

TEST(ClientRefusal, AlertsThatRefuseTheCertificate) {
    EXPECT_EQ(refusedByAlert(TLS13_AD_CERTIFICATE_REQUIRED),
              "client certificate refused: TLS alert \"certificate required\"");
    EXPECT_EQ(refusedByAlert(TLS1_AD_UNKNOWN_CA),
              "client certificate refused: TLS alert \"unknown CA\"");
    // Alerts about anything else keep libcurl's words.
    EXPECT_EQ(refusedByAlert(SSL3_AD_HANDSHAKE_FAILURE), std::nullopt);
    EXPECT_EQ(refusedByAlert(TLS1_AD_PROTOCOL_VERSION), std::nullopt);
    EXPECT_EQ(refusedByAlert(-1), std::nullopt);
}

}  // namespace
}  // namespace certpull
