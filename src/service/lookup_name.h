#pragma once

#include <optional>
#include <string>

#include "tls/lookup.h"

namespace certpull {

// The name an exchange with url, through proxy (as chooseProxy gives it),
// has to look up first; nullopt when that host is an address already, or the
// URL does not parse (libcurl then names the fault).
std::optional<LookupName> nameToLookUp(const std::string& url,
                                       const std::optional<std::string>& proxy);

}  // namespace certpull
