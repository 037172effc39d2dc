#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "util/result.h"

namespace certpull::testing {

// The message, or "" on success, so a table can compare both alike.
inline std::string errorOf(const Status& status) {
    return status ? std::string() : status.error();
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void makeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace certpull::testing
