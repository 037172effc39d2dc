#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/discovery.h"

namespace certpull::runner {

enum class Mode { run, check, list };

// A command line that asks for instances to be run, checked or listed.
struct RunRequest {
    Mode mode = Mode::run;
    bool cron = false;   // nothing printed for renewed and unchanged instances
    bool force = false;  // install and reload even when nothing changed
    bool all = false;    // every *.conf of the config dir
    std::string configDir{defaultConfigDir};
    std::string stateDir{defaultStateDir};
    std::vector<std::string> instances;  // names, or paths holding "/"
};

struct HelpRequest {};
struct VersionRequest {};
// A command line that cannot be read; `line` is the fault, without newline.
struct UsageFault {
    std::string line;
};

using CommandLine = std::variant<RunRequest, HelpRequest, VersionRequest, UsageFault>;

// Reads the arguments after the program's name, GNU style: long options,
// "--opt=VALUE" or "--opt VALUE", "--" ending the options.
CommandLine parseCommandLine(std::span<const std::string_view> args);

// The usage text, every line ending in a newline.
std::string usageText();

}  // namespace certpull::runner
