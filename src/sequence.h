#pragma once

#include <optional>
#include <string>

#include "util/output_buffer.h"

namespace certpull {

// What one renewal hands back to the entry.
struct RunResult {
    OutputBuffer output;               // the reload commands' output; empty when none ran
    std::optional<std::string> error;  // absent on success
};

// The renewal: checks, certificate request, files, reload commands, in that
// order; the first failure ends it.
RunResult run(const std::string& domain, const std::string& key, const std::string& pem,
              const std::string& cmd);

}  // namespace certpull
