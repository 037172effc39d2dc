#include "service/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support.h"

namespace certpull {
namespace {

using Env = std::map<std::string, std::string>;

// The proxy choice with exactly env's proxy variables set, all others unset.
std::optional<std::string> chooseWith(const Env& env, std::string_view url) {
    test::EnvironmentGuard::Values values;
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy"}) {
        values[name] = std::nullopt;
    }
    for (const auto& [name, value] : env) values[name] = value;
    const test::EnvironmentGuard guard(values);
    return chooseProxy(url);
}

constexpr std::string_view serviceUrl = "https://certs.example.com/api/ssl?domain=a.example";

struct NoProxyCase {
    std::string noProxy;
    std::string url;
    bool direct;
};

TEST(NoProxy, Table) {
    const std::vector<NoProxyCase> cases = {
        {"*", "https://certs.example.com/", true},
        {"other.org, *", "https://certs.example.com/", true},
        // A name covers itself and the names below it, on label boundaries only.
        {"example.com", "https://example.com/", true},
        {"example.com", "https://a.b.example.com/x", true},
        {"example.com", "https://badexample.com/", false},
        {"example.com", "https://example.com.evil.net/", false},
        {"a.example.com", "https://example.com/", false},
        // A leading dot, or "*.", means only the names below.
        {".example.com", "https://example.com/", false},
        {".example.com", "https://a.example.com/", true},
        {"*.example.com", "https://example.com/", false},
        {"*.example.com", "https://a.example.com/", true},
        // Entries are trimmed and matched without regard to case; empty ones are skipped.
        {" EXAMPLE.com\t", "https://Sub.Example.COM/", true},
        {"other.org,,  ,example.com", "https://example.com/", true},
        {"other.org,", "https://example.com/", false},
        // Ports: the https default is 443.
        {"example.com:443", "https://example.com/", true},
        {"example.com:8443", "https://example.com/", false},
        {"example.com:8443", "https://example.com:8443/", true},
        {".example.com:443", "https://a.example.com:443/", true},
        // IP addresses, with and without port.
        {"10.1.2.3", "https://10.1.2.3:8443/", true},
        {"10.1.2.3:443", "https://10.1.2.3/", true},
        {"10.1.2.3:8443", "https://10.1.2.3/", false},
        {"10.1.2.4", "https://10.1.2.3/", false},
        {"::1", "https://[::1]/", true},
        {"[0::1]", "https://[::1]/", true},
        {"[::1]:443", "https://[::1]/", true},
        {"[::1]:80", "https://[::1]/", false},
        // A name never covers an IP address by its digits.
        {"1.2.3", "https://10.1.2.3/", false},
        // CIDR ranges, port ignored.
        {"10.0.0.0/8", "https://10.200.3.4:8443/", true},
        {"10.0.0.0/8", "https://11.0.0.1/", false},
        {"192.168.1.0/25", "https://192.168.1.127/", true},
        {"192.168.1.0/25", "https://192.168.1.128/", false},
        {"0.0.0.0/0", "https://203.0.113.9/", true},
        {"2001:db8::/32", "https://[2001:db8:0:1::5]/", true},
        {"2001:db8::/32", "https://[2001:db9::5]/", false},
        {"10.0.0.0/8", "https://10.example.com/", false},
        // Loopback and localhost get no exemption of their own.
        {"other.org", "https://127.0.0.1/", false},
        {"other.org", "https://localhost/", false},
        {"localhost", "https://localhost:8443/", true},
    };
    for (const NoProxyCase& c : cases) {
        const Env env{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", c.noProxy}};
        const std::optional<std::string> expected =
            c.direct ? std::nullopt : std::optional<std::string>("http://p:3128");
        EXPECT_EQ(chooseWith(env, c.url), expected)
            << "NO_PROXY=\"" << c.noProxy << "\" url=" << c.url;
    }
}

struct ChooseCase {
    Env env;
    std::optional<std::string> proxy;
};

TEST(ChooseProxy, Table) {
    const std::vector<ChooseCase> cases = {
        {{}, std::nullopt},
        {{{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
        {{{"https_proxy", "http://q:3128"}}, "http://q:3128"},
        // Upper case first; an empty value counts as unset.
        {{{"HTTPS_PROXY", "http://p:3128"}, {"https_proxy", "http://q:3128"}}, "http://p:3128"},
        {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://q:3128"}}, "http://q:3128"},
        {{{"HTTPS_PROXY", ""}, {"https_proxy", ""}}, std::nullopt},
        // Plain http proxy variables never count.
        {{{"HTTP_PROXY", "http://p:3128"}, {"http_proxy", "http://p:3128"}}, std::nullopt},
        // Schemes, credentials and default ports.
        {{{"HTTPS_PROXY", "p:3128"}}, "http://p:3128"},
        {{{"HTTPS_PROXY", "p"}}, "http://p:80"},
        {{{"HTTPS_PROXY", "user:pw@p:3128"}}, "http://user:pw@p:3128"},
        {{{"HTTPS_PROXY", "https://p"}}, "https://p:443"},
        {{{"HTTPS_PROXY", "HTTP://u:p%40ss@p:3128/path?x#y"}}, "http://u:p%40ss@p:3128"},
        {{{"HTTPS_PROXY", "http://[::1]:3128"}}, "http://[::1]:3128"},
        {{{"HTTPS_PROXY", "socks5://p:1080"}}, "socks5h://p:1080"},
        {{{"HTTPS_PROXY", "socks5://u:pw@p"}}, "socks5h://u:pw@p"},
        // A value that parses in no form is ignored, and the lower-case one is not tried.
        {{{"HTTPS_PROXY", "http://a b"}}, std::nullopt},
        {{{"HTTPS_PROXY", "::1"}}, std::nullopt},
        {{{"HTTPS_PROXY", "http://a b"}, {"https_proxy", "http://q:3128"}}, std::nullopt},
        // NO_PROXY first, no_proxy when it is unset or empty.
        {{{"HTTPS_PROXY", "p:3128"}, {"no_proxy", "certs.example.com"}}, std::nullopt},
        {{{"HTTPS_PROXY", "p:3128"}, {"NO_PROXY", ""}, {"no_proxy", "certs.example.com"}},
         std::nullopt},
        {{{"HTTPS_PROXY", "p:3128"}, {"NO_PROXY", "other.org"}, {"no_proxy", "certs.example.com"}},
         "http://p:3128"},
    };
    for (const ChooseCase& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.env) shown += " " + name + "=\"" + value + "\"";
        EXPECT_EQ(chooseWith(c.env, serviceUrl), c.proxy) << "env:" << shown;
    }
}

}  // namespace
}  // namespace certpull
