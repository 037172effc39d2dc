#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace certpull {

// The proxy through which the https `url` is reached, as a URL libcurl takes
// ("http://p:3128", "https://p:443", "socks5h://p:1080"), credentials kept;
// nullopt for a direct connection. Reads HTTPS_PROXY and NO_PROXY (or their
// lower-case forms); HTTP_PROXY never counts, since only https is spoken.
std::optional<std::string> chooseProxy(std::string_view url);

}  // namespace certpull
