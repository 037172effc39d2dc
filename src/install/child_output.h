#pragma once

#include <chrono>

#include "install/child_process.h"
#include "util/output_buffer.h"

namespace certpull {

// How long the output pipe may stay open after the program has exited: a
// background process the program left behind may hold it for ever.
inline constexpr std::chrono::seconds outputGraceTime{2};

// Appends everything the child writes to the pipe's read end to output while
// it runs, waits for it, then reads on until end of file or for at most
// outputGraceTime more. Returns the child's wait status; an error (the output
// cannot grow, the child cannot be waited for) leaves the child to be killed.
Result<int> collectOutput(int readEnd, ChildProcess& child, OutputBuffer& output);

}  // namespace certpull
