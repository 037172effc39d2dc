#pragma once

#include <string>

#include "util/result.h"

namespace certpull {

// The path to start for a program name, decided now: a name with "/" as
// written, any other along PATH. The error is the run error's text.
Result<std::string> resolveProgram(const std::string& name);

}  // namespace certpull
