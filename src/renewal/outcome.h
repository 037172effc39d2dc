#pragma once

#include <array>
#include <string_view>

#include "renewal/sequence.h"

namespace certpull {

// The outcome line's text without its final newline: the output, a space,
// the message. Views of the caller's texts, so that output of any size is
// never copied; certpull-run puts them in its own lines as they are.
std::array<std::string_view, 3> outcomePieces(std::string_view output, std::string_view message);

// The message of a finished run: its error, or the success word.
std::string_view outcomeMessage(const RunResult& result);

// Writes the outcome line, "<output> <message>\n", to fd in a single write
// (continued only if the system takes part of it), without copying the
// output. A reader that is gone, or one that takes nothing now from a
// non-blocking descriptor, gets nothing more; the run is over either way.
void writeOutcome(int fd, std::string_view output, std::string_view message);

// A finished run's line: its output, then its error or the success word.
void writeOutcome(int fd, const RunResult& result);

}  // namespace certpull
