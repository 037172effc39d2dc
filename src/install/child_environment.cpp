#include "install/child_environment.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace certpull {

std::vector<std::string> childEnvironment(char* const* env) {
    std::vector<std::string_view> entries;
    for (char* const* entry = env; *entry != nullptr; ++entry) entries.emplace_back(*entry);

    // Walk from the end so the first occurrence seen of a name is its last one.
    std::vector<std::string> result;
    std::unordered_set<std::string_view> seen;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const std::string_view name = entry->substr(0, entry->find('='));
        if (seen.insert(name).second) result.emplace_back(*entry);
    }
    std::reverse(result.begin(), result.end());
    return result;
}

}  // namespace certpull
