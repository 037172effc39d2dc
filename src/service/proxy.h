#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace certpull {

// Whether a NO_PROXY list sends a connection to host:port past the proxy.
// `host` is a URL's host, an IPv6 address possibly bracketed. Entries: "*",
// CIDR ranges, IP addresses and host names, the last two with an optional
// ":port" ("[v6]:port"). A name covers itself and the names below it; with a
// leading dot (or "*.") only the names below it. Letter case does not matter.
bool bypassesProxy(std::string_view noProxy, std::string_view host, unsigned port);

}  // namespace certpull

namespace certpull {

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy through which the https `url` is reached, as a URL libcurl takes
// ("http://p:3128", "https://p:443", "socks5h://p:1080"), credentials kept;
// nullopt for a direct connection. Reads HTTPS_PROXY and NO_PROXY (or their
// lower-case forms); HTTP_PROXY never counts, since only https is spoken.
std::optional<std::string> chooseProxy(std::string_view url, const EnvLookup& env);

}  // namespace certpull
