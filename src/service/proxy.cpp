#include "service/proxy.h"

#include <curl/curl.h>

#include <charconv>
#include <initializer_list>
#include <memory>

#include "service/no_proxy.h"

namespace certpull {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

UrlHandle parseUrl(const std::string& text) {
    UrlHandle url(curl_url());
    // Schemes libcurl does not fetch (socks5) must still parse.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        return nullptr;
    }
    return url;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK) return std::nullopt;
    const std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
}

// The first of the two variables that is set and not empty.
std::optional<std::string> firstSet(const EnvLookup& env, const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        std::optional<std::string> value = env(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

bool knownProxyScheme(CURLU* url) {
    const std::optional<std::string> scheme = urlPart(url, CURLUPART_SCHEME);
    return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// A proxy value as libcurl takes it; without a known scheme it names an http proxy.
std::optional<std::string> proxyUrl(const std::string& value) {
    UrlHandle url = parseUrl(value);
    if (!url || !knownProxyScheme(url.get())) url = parseUrl("http://" + value);
    if (!url) return std::nullopt;
    // socks5h: the proxy resolves the name, as it would for an http tunnel.
    if (urlPart(url.get(), CURLUPART_SCHEME) == "socks5" &&
        curl_url_set(url.get(), CURLUPART_SCHEME, "socks5h", CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        return std::nullopt;
    }
    for (CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        curl_url_set(url.get(), part, nullptr, 0);
    }
    // An explicit port: libcurl would take 1080 for an http proxy given none, not 80.
    std::optional<std::string> text = urlPart(url.get(), CURLUPART_URL, CURLU_DEFAULT_PORT);
    if (text && text->ends_with('/')) text->pop_back();
    return text;
}

bool bypassed(std::string_view target, const std::string& noProxy) {
    const UrlHandle url = parseUrl(std::string(target));
    if (!url) return false;
    const std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
    const std::optional<std::string> port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    unsigned number = 0;
    if (!host || !port ||
        std::from_chars(port->data(), port->data() + port->size(), number).ec != std::errc()) {
        return false;
    }
    return bypassesProxy(noProxy, *host, number);
}

}  // namespace

std::optional<std::string> chooseProxy(std::string_view url, const EnvLookup& env) {
    const std::optional<std::string> value = firstSet(env, "HTTPS_PROXY", "https_proxy");
    if (!value) return std::nullopt;
    std::optional<std::string> proxy = proxyUrl(*value);
    if (!proxy) return std::nullopt;
    const std::optional<std::string> noProxy = firstSet(env, "NO_PROXY", "no_proxy");
    if (noProxy && bypassed(url, *noProxy)) return std::nullopt;
    return proxy;
}

}  // namespace certpull
