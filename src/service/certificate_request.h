#pragma once

#include <string_view>

#include "service/response.h"
#include "util/result.h"

namespace certpull {

// Asks the certificate service for the domain's key and certificate. Gives a
// Response whose Code is 0, or the full message the outcome line shows.
Result<Response> requestCertificate(std::string_view domain);

}  // namespace certpull
