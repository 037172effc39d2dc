#include "service/proxy.h"

#include <arpa/inet.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "service/curl_handles.h"
#include "util/text.h"

namespace certpull {
namespace {

// An IPv4 or IPv6 address in network order; IPv4 uses the first 4 bytes.
struct IpAddress {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
    bool operator==(const IpAddress&) const = default;
};

std::optional<IpAddress> parseIp(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    const std::string z(text);  // inet_pton needs a terminated string
    IpAddress ip;
    for (int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, z.c_str(), ip.bytes.data()) == 1) {
            ip.family = family;
            return ip;
        }
    }
    return std::nullopt;
}

std::optional<unsigned> parseNumber(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
    const unsigned whole = bits / 8, rest = bits % 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
    const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return rest == 0 || (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// "addr/bits": nullopt when the entry is no CIDR range, else whether it holds `host`.
std::optional<bool> cidrMatch(std::string_view entry, const std::optional<IpAddress>& host) {
    const std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto net = parseIp(entry.substr(0, slash));
    const auto bits = parseNumber(entry.substr(slash + 1));
    if (!net || entry.front() == '[' || !bits || *bits > (net->family == AF_INET ? 32u : 128u)) {
        return std::nullopt;
    }
    return host && host->family == net->family && samePrefix(*host, *net, *bits);
}

struct HostPort {
    std::string_view host;
    std::optional<std::string_view> port;
};

// "[v6]:port", "[v6]", "host:port"; several colons without brackets are a bare IPv6.
HostPort splitPort(std::string_view entry) {
    if (entry.front() == '[') {
        const std::size_t close = entry.find(']');
        if (close != std::string_view::npos && entry.substr(close + 1).starts_with(':')) {
            return {entry.substr(0, close + 1), entry.substr(close + 2)};
        }
        return {entry, std::nullopt};
    }
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
        return {entry, std::nullopt};
    }
    return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool nameMatch(std::string_view pattern, std::string_view host) {
    if (pattern.starts_with("*.")) pattern.remove_prefix(1);
    if (pattern.starts_with('.')) return host.ends_with(pattern);
    return host == pattern ||
           (host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.');
}

bool entryMatches(std::string_view entry, std::string_view host,
                  const std::optional<IpAddress>& hostIp, unsigned port) {
    if (const auto inRange = cidrMatch(entry, hostIp)) return *inRange;
    const HostPort split = splitPort(entry);
    // An empty port (as in "name:") constrains nothing; one that is no number matches nothing.
    if (split.port && !split.port->empty() && parseNumber(*split.port) != port) return false;
    if (split.host.empty()) return false;
    if (const auto ip = parseIp(split.host)) return hostIp == ip;
    return !hostIp && nameMatch(split.host, host);
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whether a NO_PROXY list sends a connection to host:port past the proxy.
// `host` is a URL's host, an IPv6 address possibly bracketed. Entries: "*",
// CIDR ranges, IP addresses and host names, the last two with an optional
// ":port" ("[v6]:port"). A name covers itself and the names below it; with a
// leading dot (or "*.") only the names below it. Letter case does not matter.
bool bypassesProxy(std::string_view noProxy, std::string_view host, unsigned port) {
    const std::string lowerHost = asciiLower(host);
    const auto hostIp = parseIp(lowerHost);
    while (!noProxy.empty()) {
        const std::size_t comma = noProxy.find(',');
        const std::string entry = asciiLower(trim(noProxy.substr(0, comma)));
        noProxy.remove_prefix(comma == std::string_view::npos ? noProxy.size() : comma + 1);
        if (entry.empty()) continue;
        if (entry == "*" || entryMatches(entry, lowerHost, hostIp, port)) return true;
    }
    return false;
}

CurlUrl parseUrl(const std::string& text) {
    CurlUrl url(curl_url());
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
    const CurlString owned(raw);
    return std::string(raw);
}

// The first of the two variables that is set and not empty.
std::optional<std::string> firstSet(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        std::string value = environmentText(name);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

bool knownProxyScheme(CURLU* url) {
    const std::optional<std::string> scheme = urlPart(url, CURLUPART_SCHEME);
    return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// A proxy value as libcurl takes it; without a known scheme it names an http proxy.
std::optional<std::string> proxyUrl(const std::string& value) {
    CurlUrl url = parseUrl(value);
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
    const CurlUrl url = parseUrl(std::string(target));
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

std::optional<std::string> chooseProxy(std::string_view url) {
    const std::optional<std::string> value = firstSet("HTTPS_PROXY", "https_proxy");
    if (!value) return std::nullopt;
    std::optional<std::string> proxy = proxyUrl(*value);
    if (!proxy) return std::nullopt;
    const std::optional<std::string> noProxy = firstSet("NO_PROXY", "no_proxy");
    if (noProxy && bypassed(url, *noProxy)) return std::nullopt;
    return proxy;
}

}  // namespace certpull
