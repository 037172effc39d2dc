#pragma once

#include <optional>
#include <string>

#include "util/output_buffer.h"

namespace certpull {

// What a run hands back: the reload commands' output, in run order, empty
// when none ran, and the full message of the failure that ended it.
struct RunResult {
    OutputBuffer output;
    std::optional<std::string> error;  // absent on success
};

// The renewal: checks, certificate request, files, reload commands, in that
// order; the first failure ends it.
RunResult run(const std::string& domain, const std::string& key, const std::string& pem,
              const std::string& cmd);

}  // namespace certpull
