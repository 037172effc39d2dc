#include "install/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "util/quote.h"

namespace certpull {
namespace {

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &info) == 0 &&
           !S_ISDIR(info.st_mode);
}

std::string candidate(std::string_view entry, const std::string& name) {
    if (entry.empty()) entry = ".";  // an empty entry means the current directory
    std::string path(entry);
    if (path.back() != '/') path += '/';
    return path + name;
}

}  // namespace

Result<std::string> resolveProgram(const std::string& name) {
    if (name.empty()) return fail("exec: no command");
    if (name.find('/') != std::string::npos) return name;

    const char* pathVariable = std::getenv("PATH");
    const std::string_view entries = pathVariable != nullptr ? pathVariable : "";
    const std::string notFound = "exec: " + quote(name) + ": executable file not found in $PATH";
    // An empty PATH has no entries at all, not one empty entry.
    if (entries.empty()) return fail(notFound);
    for (std::size_t start = 0;;) {
        const std::size_t colon = entries.find(':', start);
        const std::string_view entry =
            entries.substr(start, colon == std::string_view::npos ? colon : colon - start);
        const std::string path = candidate(entry, name);
        if (isExecutableFile(path)) {
            // The first match decides: one under a relative entry (which
            // depends on where the tool was started) is refused, not skipped.
            if (!entry.starts_with('/')) {
                return fail("exec: " + quote(name) +
                            ": cannot run executable found relative to current directory");
            }
            return path;
        }
        if (colon == std::string_view::npos) return fail(notFound);
        start = colon + 1;
    }
}

}  // namespace certpull
