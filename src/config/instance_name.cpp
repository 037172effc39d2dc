/*
 * Checks a name against the header's rule: not empty, not too long, no leading '.', not the client
 * setting's name, and only allowed bytes.
 */
#include "config/instance_name.h"

#include <algorithm>

#include "config/client_setting.h"

namespace certpull::runner {

bool isInstanceName(std::string_view name) {
    if (name.empty() || name.size() > maxInstanceNameBytes || name.front() == '.' ||
        name == clientSettingName) {
        return false;
    }
    // Reading each byte as unsigned char makes any non-ASCII byte fall outside every range, so it
    // is refused.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ':' || c == '_' || c == '.' || c == '-';
    });
}

}  // namespace certpull::runner
