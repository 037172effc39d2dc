#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mode.h"
#include "util/result.h"

namespace certpull::certservice {

struct Options {
    std::filesystem::path state;
    std::uint16_t port = 0;
    std::vector<std::string> allowed;
    std::string modeText = "normal";
    Mode mode;
    std::optional<std::filesystem::path> readyFile;
    bool help = false;
};

extern const char* const kUsage;

// Reads --name VALUE or --name=VALUE options; --help sets help and stops.
Result<Options> parseOptions(int argc, char** argv);

}  // namespace certpull::certservice
