#pragma once
#include <string>
#include <string_view>

namespace certpull {

// Double-quotes text the way error messages show addresses and program names:
// a backslash before '"' and '\', C escapes for control characters, \xNN for
// bytes that are not valid UTF-8, printable UTF-8 kept as it is.
std::string quote(std::string_view text);

}  // namespace certpull

namespace certpull {

// The system's description of an error number, first letter in lower case
// ("no such file or directory"), as every message of this tool shows it.
std::string errnoText(int error);

}  // namespace certpull
