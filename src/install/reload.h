#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/output_buffer.h"
#include "util/result.h"

namespace certpull {

// One reload command: the program to start and its arguments, in order.
struct Command {
    std::string name;
    std::vector<std::string> args;

    bool operator==(const Command&) const = default;
};

// Splits a cmd text into command texts at every " && ", scanning from the
// left, matches not overlapping. Never an empty list.
std::vector<std::string_view> splitCommands(std::string_view cmd);

// Splits one command's text at every single space. Consecutive, leading and
// trailing spaces give empty pieces; the first piece is the program name.
Command command(std::string_view text);

// The path a command's program name starts, decided as a run decides it: a
// name with "/" as written, any other along PATH. The error is the run
// error's text ("exec: \"x\": executable file not found in $PATH").
Result<std::string> resolveProgram(const std::string& name);

// Whether every program of a cmd text is there to start, found and judged
// as a run finds and judges it: resolveProgram's lookup, for a path a file
// the run may execute, and trustedProgram. The error is the run error's
// text of the first that is not.
Status programsFound(std::string_view cmd);

// The command that ended a run of commands, and how: told as values, so that
// a caller can name it without reading it back out of a message.
struct CommandFault {
    std::string command;          // its text as cmd has it ("nginx -t")
    std::optional<int> exitCode;  // its exit status, when it started and exited
    std::string runError;         // the run error's text ("exit status 1")
    std::size_t outputStart = 0;  // where what it printed begins in the run's output

    bool operator==(const CommandFault&) const = default;
};

// Runs the commands of a non-empty cmd text, separated by " && ", one by one,
// appending what they print to output, in run order; each program is judged
// by trustedProgram just before it starts, and the first failing command
// ends the run.
Result<void, CommandFault> runCommands(std::string_view cmd, OutputBuffer& output);

// The full message of a run error, as the outcome line tells it.
std::string reloadMessage(std::string_view runError);

// runCommands, its error the full message.
Status reload(std::string_view cmd, OutputBuffer& output);

}  // namespace certpull
