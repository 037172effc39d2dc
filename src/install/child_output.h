#pragma once

#include <chrono>
#include <string>

#include "install/child_process.h"

namespace certpull {

// How long the output pipe may stay open after the program has exited: a
// background process the program left behind may hold it for ever.
inline constexpr std::chrono::seconds outputGraceTime{2};

// Appends everything the child writes to the pipe's read end to output while
// it runs, waits for it, then reads on until end of file or for at most
// outputGraceTime more. Returns the child's wait status.
Result<int> collectOutput(int readEnd, ChildProcess& child, std::string& output);

}  // namespace certpull
