#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace certpull {

// The four option values, each empty unless given, kept exactly as written.
struct Options {
    std::string domain, key, pem, cmd;
    bool operator==(const Options&) const = default;
};

// A command line that cannot be read; `line` is the fault line, without newline.
struct OptionFault {
    std::string line;
    bool operator==(const OptionFault&) const = default;
};

// -h or -help was given.
struct HelpRequest {
    bool operator==(const HelpRequest&) const = default;
};

using ParsedOptions = std::variant<Options, OptionFault, HelpRequest>;

// Reads the arguments that follow the program's own name.
ParsedOptions parseOptions(std::span<const std::string_view> args);

// The usage listing, every line ending in a newline.
std::string usageText(std::string_view invocationName);

}  // namespace certpull
