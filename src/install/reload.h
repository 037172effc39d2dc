#pragma once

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

// Runs the commands of a non-empty cmd text, separated by " && ", one by one,
// appending what they print to output, in run order; the first failing
// command ends the run. The error is the full message.
Status reload(std::string_view cmd, OutputBuffer& output);

}  // namespace certpull
