#include "install/directory_lock.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <compare>
#include <span>
#include <string>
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
            takeLock(std::to_string(directory.device) + "-" + std::to_string(directory.inode),
                     directory.text);
        if (!lock) return fail(std::move(lock.error()));
        locks.push_back(std::move(*lock));
    }
    return DirectoryLock(std::move(locks));
}

Result<HostLock> HostLock::take() {
    Result<UniqueFd> lock = takeLock(hostLockName);
    if (!lock) return fail(std::move(lock.error()));
    return HostLock(std::move(*lock));
}

}  // namespace certpull
