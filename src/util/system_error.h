#pragma once

#include <string>

namespace certpull {

// The system's description of an error number, first letter in lower case
// ("no such file or directory"), as every message of this tool shows it.
std::string errnoText(int error);

}  // namespace certpull
