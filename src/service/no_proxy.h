#pragma once

#include <string_view>

namespace certpull {

// Whether a NO_PROXY list sends a connection to host:port past the proxy.
// `host` is a URL's host, an IPv6 address possibly bracketed. Entries: "*",
// CIDR ranges, IP addresses and host names, the last two with an optional
// ":port" ("[v6]:port"). A name covers itself and the names below it; with a
// leading dot (or "*.") only the names below it. Letter case does not matter.
bool bypassesProxy(std::string_view noProxy, std::string_view host, unsigned port);

}  // namespace certpull
