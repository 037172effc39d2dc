#pragma once

#include <string>

#include "service/client_identity.h"

namespace certpull {

// The variables that name the client certificate and its key for certpull,
// whose options are fixed.
inline constexpr const char* clientCertVariable = "CERTPULL_CLIENT_CERT";
inline constexpr const char* clientKeyVariable = "CERTPULL_CLIENT_KEY";

// Reads the client certificate and its key. Both files are reached through
// the path walk, so nothing another user could redirect is followed; the
// key must be a regular file of root or the effective user that neither
// group nor others may read, and goes only into wiped memory. The error is
// clientUnreadable's message, with "op path: reason".
ClientSetting readClientFiles(const std::string& certificatePath, const std::string& keyPath);

// The identity the two variables name: none when neither is set, a fault
// when only one is.
ClientSetting clientFromEnvironment();

}  // namespace certpull
