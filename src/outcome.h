#pragma once

#include "sequence.h"

namespace certpull {

inline constexpr char successWord[] = "执行成功";

// Writes the outcome line, "<output> <message>\n", to fd in a single write
// (continued only if the system takes part of it), without copying the output.
bool writeOutcome(int fd, const RunResult& result);

}  // namespace certpull
