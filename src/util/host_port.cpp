/*
 * Splits an address text into host and port; a bracketed host must parse as an IPv6 address, and
 * an unbracketed one must hold exactly one colon.
 */
#include "util/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace certpull {

std::optional<HostPort> parseHostPort(std::string_view text) {
    HostPort parsed;
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parsed.host = text.substr(1, close - 1);
        parsed.bracketed = true;
        rest = text.substr(close + 1);
        in6_addr address{};
        if (inet_pton(AF_INET6, parsed.host.c_str(), &address) != 1) return std::nullopt;
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos ||
            text.find(':', colon + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        parsed.host = text.substr(0, colon);
        // Keeps the colon, so both branches hand the port part to the same check, which demands a
        // leading colon and at least one more character.
        rest = text.substr(colon);
    }
    if (parsed.host.empty() || !rest.starts_with(':') || rest.size() == 1) return std::nullopt;
    const char* end = rest.data() + rest.size();
    // from_chars takes decimal digits alone, so a sign, a space or trailing text fails the at !=
    // end test; "[::1]:443" gives host "::1", port 443.
    const auto [at, error] = std::from_chars(rest.data() + 1, end, parsed.port);
    if (error != std::errc() || at != end || parsed.port == 0 || parsed.port > 65535) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace certpull
