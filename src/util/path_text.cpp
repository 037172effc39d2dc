#include "util/path_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace certpull {

namespace {

// Every piece between slashes except the last, empty ones dropped.
std::vector<std::string_view> directoryPieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/')) {
        if (slash > 0) pieces.push_back(path.substr(0, slash));
        path.remove_prefix(slash + 1);
    }
    return pieces;
}

}  // namespace

std::string directoryOf(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::string directory;
    for (std::string_view piece : directoryPieces(path)) {
        if (absolute || !directory.empty()) directory += '/';
        directory += piece;
    }
    if (directory.empty()) return absolute ? "/" : ".";
    return directory;
}

}  // namespace certpull
