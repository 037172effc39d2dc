#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace certpull::certservice {

// One line on standard error in a single write, so lines of concurrent connections never mix.
inline void logLine(std::string_view text) {
    std::string line = "certservice: " + std::string(text) + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace certpull::certservice
