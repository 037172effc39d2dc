/*
 * Takes slash-separated path text apart and joins it again by string operations alone, for names,
 * parents and the directory a file needs.
 */
#include "util/path_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace certpull {

std::vector<std::string_view> pathPieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return pieces;
}

std::string_view lastPiece(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string beforeLastPiece(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // "/a" has its slash at 0 and "a" has none; both give "/".
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string parentOf(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    return beforeLastPiece(path);
}

std::string directoryOf(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::string directory;
    // The last piece never counts, even an empty one.
    const std::size_t last = path.rfind('/');
    // "/a//b/c" gives above "/a//b" and pieces a and b, so "/a/b"; a bare name gives an empty
    // above and so the fallback below.
    const std::string_view above = last == std::string_view::npos ? "" : path.substr(0, last);
    for (std::string_view piece : pathPieces(above)) {
        // An absolute path gets a slash before every piece, a relative one only between pieces.
        if (absolute || !directory.empty()) directory += '/';
        directory += piece;
    }
    if (directory.empty()) return absolute ? "/" : ".";
    return directory;
}

}  // namespace certpull
