#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/output_buffer.h"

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

// What a run hands back: the reload commands' output, in run order, empty
// when none ran, and the full message of the failure that ended it.
struct RunResult {
    OutputBuffer output;
    std::optional<std::string> error;  // absent on success
};

// Runs the commands of a non-empty cmd text, separated by " && ", one by one;
// the first failing command ends the run.
RunResult reload(std::string_view cmd);

}  // namespace certpull
