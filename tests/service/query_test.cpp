#include "service/request.h"

#include <gtest/gtest.h>

namespace certpull {
namespace {

TEST(FormEscape, KeepsUnreservedAndEscapesTheRest) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"example.com", "example.com"},
        {"a-b_c.d~e", "a-b_c.d~e"},
        {"a b", "a+b"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"ü", "%C3%BC"},
        {std::string_view("\0\x7f/", 3), "%00%7F%2F"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formEscape(c.in), c.out) << c.in;
}

TEST(CertificateUrl, JoinsHostPathAndEscapedDomain) {
    EXPECT_EQ(certificateUrl("certs.example.com", "www.example.org"),
              "https://certs.example.com/api/ssl?domain=www.example.org");
    EXPECT_EQ(certificateUrl("127.0.0.1:8443", "a b"), "https://127.0.0.1:8443/api/ssl?domain=a+b");
}

}  // namespace
}  // namespace certpull
