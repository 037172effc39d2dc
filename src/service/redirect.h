#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace certpull {

// At most this many redirects are followed; a redirect answering the request
// after them ends the request.
inline constexpr int maxRedirects = 9;

// 301, 302, 303, 307 and 308 are followed when they carry a Location.
bool isRedirectStatus(long status);

// The address a Location header names, taken relative to the address it
// answered; nullopt when the two do not make an address.
std::optional<std::string> resolveLocation(std::string_view base, std::string_view location);

// Whether an address uses https, the only scheme a key may travel over.
bool isHttps(std::string_view url);

}  // namespace certpull
