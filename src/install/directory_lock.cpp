#include "install/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/held_signals.h"
#include "install/pending_file.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {

namespace {

// How long a run waits for another one installing into the same directory,
// and how often it looks.
constexpr std::chrono::seconds kLockWait{60};
constexpr std::chrono::milliseconds kLockPoll{10};

// Runs lock a directory through a file of their own, never through the
// operator's directory or a file in it: any reader can flock the directory,
// and a lock file there would be left behind. The lock files sit in a
// directory only this user can write: /run/certpull for root (/run/lock is
// open to everyone, so another user could take the name there first), else
// $XDG_RUNTIME_DIR/certpull or /tmp/certpull-<uid>. One file per directory,
// named by its device and inode, so every path to it takes the same lock.
std::string lockHome() {
    const uid_t uid = ::geteuid();
    if (uid == 0) return "/run/certpull";
    const std::string runtime = environmentText("XDG_RUNTIME_DIR");
    if (runtime.starts_with('/')) return runtime + "/certpull";
    return "/tmp/certpull-" + std::to_string(uid);
}

std::string lockError(const std::string& what, int error) {
    return writeFailure("lock " + what + ": " + errnoText(error));
}

// The lock home, made if missing; refused unless it is a directory of this
// user that nobody else can enter, since anyone who could would hold our locks.
Result<UniqueFd> openLockHome() {
    const std::string home = lockHome();
    if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return fail(lockError(home, errno));
    UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) return fail(lockError(home, errno));
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return fail(lockError(home, EPERM));
    }
    return fd;
}

struct LockedDirectory {
    dev_t device;
    ino_t inode;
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
            directories.push_back({info.st_dev, info.st_ino, file->directoryText()});
        }
    }
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    if (directories.empty()) return DirectoryLock({});

    Result<UniqueFd> home = openLockHome();
    if (!home) return fail(home.error());
    std::vector<UniqueFd> locks;
    for (const LockedDirectory& directory : directories) {
        const std::string name =
            std::to_string(directory.device) + "-" + std::to_string(directory.inode);
        UniqueFd lock(
            ::openat(home->get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock) return fail(lockError(lockHome() + "/" + name, errno));
        bool held = false;
        for (long tries = 0; tries <= kLockWait / kLockPoll && !held; ++tries) {
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
                held = true;
            } else if (errno != EWOULDBLOCK && errno != EINTR) {
                return fail(lockError(directory.text, errno));
            } else if (HeldSignals::pending()) {
                return fail(lockError(directory.text, EINTR));
            } else {
                std::this_thread::sleep_for(kLockPoll);
            }
        }
        if (!held) {
            return fail(writeFailure("lock " + directory.text + ": timed out after " +
                                     std::to_string(kLockWait.count()) +
                                     "s waiting for another run"));
        }
        locks.push_back(std::move(lock));
    }
    return DirectoryLock(std::move(locks));
}

}  // namespace certpull
