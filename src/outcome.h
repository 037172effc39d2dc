#pragma once

#include <string_view>

#include "sequence.h"

namespace certpull {

// Writes the outcome line, "<output> <message>\n", to fd in a single write
// (continued only if the system takes part of it), without copying the
// output. A reader that is gone, or one that takes nothing now from a
// non-blocking descriptor, gets nothing more; the run is over either way.
void writeOutcome(int fd, std::string_view output, std::string_view message);

// A finished run's line: its output, then its error or the success word.
void writeOutcome(int fd, const RunResult& result);

}  // namespace certpull
