#pragma once

#include "install/command.h"
#include "util/output_buffer.h"
#include "util/result.h"

namespace certpull {

// Runs one command to its end, without a shell, and appends what it wrote to
// standard output and standard error to output, also when it fails. The error
// is the run error's text ("exit status 1", "exec: no command").
Status runProgram(const Command& command, OutputBuffer& output);

}  // namespace certpull
