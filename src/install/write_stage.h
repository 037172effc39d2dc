#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

// Installs the key and the certificate at their paths as one pair.
// The error is the full message the outcome line shows.
//
// Empty material is refused before anything touches the disk. Then both files
// are made ready (directories created, content written and synced beside each
// target), the key first; only then do the targets change, the key first.
// A failure before that point leaves both old files as they were and no
// temporary file behind. A new key gets 0600 and a new certificate 0666, both
// reduced by the umask; existing files keep their owner and mode.
Status writeCertificates(const std::string& keyPath, std::string_view key,
                         const std::string& pemPath, std::string_view pem);

}  // namespace certpull
