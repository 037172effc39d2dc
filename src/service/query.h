#pragma once

#include <string>
#include <string_view>

namespace certpull {

// Escapes a query value by the form-encoding rules: unreserved ASCII kept,
// space as '+', every other byte as %XX with upper-case hex digits.
std::string formEscape(std::string_view value);

// The address that asks the service for one domain's key and certificate.
std::string certificateUrl(std::string_view host, std::string_view domain);

}  // namespace certpull
