#pragma once

#include "util/result.h"

namespace certpull {

// Judges a child's wait status: success for exit status 0, otherwise the run
// error's text ("exit status 1", "signal: killed").
Status childStatus(int waitStatus);

}  // namespace certpull
