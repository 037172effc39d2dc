#include "service/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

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

TEST(RedirectStatus, OnlyTheFiveFollowedOnes) {
    for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(isRedirectStatus(status)) << status;
    for (long status : {200, 300, 304, 305, 306, 309, 404})
        EXPECT_FALSE(isRedirectStatus(status)) << status;
}

TEST(ResolveLocation, RelativeToTheCurrentAddress) {
    const std::string base = "https://h.example:8443/api/ssl?domain=d";
    const struct {
        std::string_view location;
        std::optional<std::string> resolved;
    } cases[] = {
        {"/next?x=1", "https://h.example:8443/next?x=1"},
        {"next", "https://h.example:8443/api/next"},
        {"../up", "https://h.example:8443/up"},
        {"//other.example/p", "https://other.example/p"},
        {"https://other.example/q", "https://other.example/q"},
        {"http://plain.example/", "http://plain.example/"},
        {"ftp://files.example/x", "ftp://files.example/x"},
        {"https://bad\x01host/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveLocation(base, c.location), c.resolved) << c.location;
}

TEST(IsHttps, SchemeWithoutRegardToCase) {
    EXPECT_TRUE(isHttps("https://a/"));
    EXPECT_TRUE(isHttps("HTTPS://a/"));
    EXPECT_FALSE(isHttps("http://a/"));
    EXPECT_FALSE(isHttps("ftp://a/"));
}

TEST(MediaTypeOf, TheTypeWithoutParametersOrBlanks) {
    const struct {
        std::string_view value, type;
    } cases[] = {
        {"text/html", "text/html"},
        {"text/html; charset=utf-8", "text/html"},
        {" \tapplication/json ;x=1", "application/json"},
        {";charset=utf-8", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mediaTypeOf(c.value), c.type) << c.value;
}

TEST(SameOrigin, SchemeHostAndPortAlike) {
    const std::string service = "https://certs.example.com/api/ssl?domain=d";
    const struct {
        const char* other;
        bool same;
    } cases[] = {
        {"https://certs.example.com/elsewhere?x=1", true},
        {"https://CERTS.Example.COM/api/ssl", true},
        {"HTTPS://certs.example.com/", true},
        {"https://certs.example.com:443/", true},  // the default port, named
        {"https://user@certs.example.com/", true},
        {"https://certs.example.com:8443/", false},
        {"https://other.example.com/api/ssl?domain=d", false},
        {"https://certs.example.com.evil.test/", false},
        {"https://10.0.0.1/", false},
        {"http://certs.example.com/", false},
        {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameOrigin(service, c.other), c.same) << c.other;
    EXPECT_TRUE(sameOrigin("https://127.0.0.1:18443/a", "https://127.0.0.1:18443/b"));
    EXPECT_FALSE(sameOrigin("https://127.0.0.1:18443/a", "https://localhost:18443/a"));
}

}  // namespace
}  // namespace certpull
