#pragma once

#include <string>

#include "install/reload.h"

namespace certpull {

// The renewal: checks, certificate request, files, reload commands, in that
// order; the first failure ends it.
RunResult run(const std::string& domain, const std::string& key, const std::string& pem,
              const std::string& cmd);

}  // namespace certpull
