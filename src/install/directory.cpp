#include "install/directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "util/text.h"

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

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Passes an existing directory, creates a missing one; returns 0 or the errno.
int ensureLevel(const std::string& level) {
    struct stat info {};
    if (::stat(level.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    if (::mkdir(level.c_str(), 0777) == 0) return 0;
    // Someone else made it meanwhile, or a dangling link sits there.
    if (errno == EEXIST) return isDirectory(level) ? 0 : ENOTDIR;
    return errno;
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

Status createDirectory(const std::string& directory) {
    if (isDirectory(directory)) return {};
    const bool absolute = directory.starts_with('/');
    const std::string levels = directory + "/";  // every piece is a level
    std::string level;
    for (std::string_view piece : directoryPieces(levels)) {
        if (absolute || !level.empty()) level += '/';
        level += piece;
        if (int error = ensureLevel(level); error != 0) {
            return fail("创建目录 " + directory + " 失败 error:mkdir " + level + ": " +
                        errnoText(error));
        }
    }
    return {};
}

}  // namespace certpull
