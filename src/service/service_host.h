#pragma once

#include <string_view>

namespace certpull {

// The certificate service's host, optionally with ":port", fixed at build time.
std::string_view serviceHost();

}  // namespace certpull
