#pragma once

#include <optional>
#include <string>

#include "util/output_buffer.h"
#include "util/result.h"

namespace certpull {

// What a run hands back: the reload commands' output, in run order, empty
// when none ran, and the full message of the failure that ended it.
struct RunResult {
    OutputBuffer output;
    std::optional<std::string> error;  // absent on success
};

// The options' own checks, before anything is asked or written: the full
// message of the first that fails.
Status checkOptions(const std::string& domain, const std::string& key, const std::string& pem);

// The renewal: checkOptions, requestCertificate, writeCertificates and
// reload, in that order; the first failure ends it. certpull-run calls the
// same pieces itself, as it decides between them.
RunResult run(const std::string& domain, const std::string& key, const std::string& pem,
              const std::string& cmd);

}  // namespace certpull
