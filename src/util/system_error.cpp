/*
 * Copies strerror's text into a string and lowers its first letter with std::tolower.
 */
#include "util/system_error.h"

#include <cctype>
#include <cstring>

namespace certpull {

std::string errnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

}  // namespace certpull
