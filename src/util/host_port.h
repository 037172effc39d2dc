#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace certpull {

// An address as "host:port", or "[IPv6 address]:port".
struct HostPort {
    std::string host;  // without brackets
    unsigned port = 0;
    bool bracketed = false;
};

// The form parseHostPort takes, as messages name it.
inline constexpr std::string_view hostPortForm = "host:port or [IPv6 address]:port";

// Splits text of that form: a host that is not empty and has no colon (a
// second colon is an IPv6 address without its brackets), or an IPv6 literal
// in brackets, then a port of 1 to 65535 in decimal digits alone. nullopt
// for anything else.
std::optional<HostPort> parseHostPort(std::string_view text);

}  // namespace certpull
