#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

// Installs the key and the certificate at their paths as one pair.
// The error is the full message the outcome line shows.
Status writeCertificates(const std::string& keyPath, std::string_view key,
                         const std::string& pemPath, std::string_view pem);

}  // namespace certpull
