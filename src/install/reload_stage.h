#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/output_buffer.h"

namespace certpull {

struct ReloadResult {
    OutputBuffer output;               // every command's output, in run order
    std::optional<std::string> error;  // the full message, absent on success
};

// Runs the commands of a non-empty cmd text, separated by " && ", one by one.
ReloadResult reload(std::string_view cmd);

}  // namespace certpull
