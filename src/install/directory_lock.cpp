#include "install/directory_lock.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <compare>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/lock_home.h"
#include "install/pending_file.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull {

namespace {

// The host lock's file in the lock home, beside the directories' (which are
// named by device and inode, so never this).
constexpr const char* hostLockName = "host";

// A directory's lock file: its device and inode.
std::string directoryLockName(dev_t device, ino_t inode) {
    return std::to_string(device) + "-" + std::to_string(inode);
}

bool isDirectoryLockName(std::string_view name) {
    const auto digits = [](std::string_view part) {
        return !part.empty() &&
               std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t dash = name.find('-');
    return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
           digits(name.substr(dash + 1));
}

struct LockedDirectory {
    dev_t device;
    ino_t inode;
    int fd;  // a file's descriptor of it
    std::string text;
    auto operator<=>(const LockedDirectory& other) const {
        return std::pair(device, inode) <=> std::pair(other.device, other.inode);
    }
    bool operator==(const LockedDirectory& other) const { return (*this <=> other) == 0; }
};

}  // namespace

Result<DirectoryLock> DirectoryLock::take(std::span<const PendingFile* const> files) {
    std::vector<LockedDirectory> directories;
    for (const PendingFile* file : files) {
        struct stat info {};
        if (file->directory() >= 0 && ::fstat(file->directory(), &info) == 0) {
            directories.push_back(
                {info.st_dev, info.st_ino, file->directory(), file->directoryText()});
        }
    }
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    if (directories.empty()) return DirectoryLock({});

    std::vector<UniqueFd> locks;
    for (const LockedDirectory& directory : directories) {
        Result<UniqueFd> lock =
            takeLock(directoryLockName(directory.device, directory.inode), directory.text);
        if (!lock) return fail(std::move(lock.error()));
        locks.push_back(std::move(*lock));
    }
    return DirectoryLock(std::move(locks));
}

Result<HostLock> HostLock::take() {
    Result<UniqueFd> lock = takeLock(hostLockName);
    if (!lock) return fail(std::move(lock.error()));
    // A run that changes something clears what runs before it left; one
    // that changes nothing never comes here.
    removeIdleLocks(isDirectoryLockName);
    return HostLock(std::move(*lock));
}

}  // namespace certpull
