#include "install/lock_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "install/held_signals.h"
#include "util/handle.h"
#include "util/progress_bound.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

// "lock <what>: <reason>"; the stage that took the lock adds its prefix.
std::string lockFailure(const std::string& what, std::string_view reason) {
    return "lock " + what + ": " + std::string(reason);
}

std::string lockError(const std::string& what, int error) {
    return lockFailure(what, errnoText(error));
}

std::string childPath(const std::string& parent, std::string_view name) {
    return (parent.ends_with('/') ? parent : parent + "/") + std::string(name);
}

// Runs lock a directory through a file of their own, never through the
// operator's directory or a file in it: any reader can flock the directory,
// and a lock file there would be left behind. One file per directory, named
// by its device and inode, so every path to it takes the same lock.
//
// The lock files sit in a directory of the run's user that no other user can
// create first, found from the uid alone, so a cron run and a login session
// of one user take the same lock whatever their environments hold:
// /run/certpull for root (/run/lock is open to everyone, so another user
// could take the name there first), else .cache/certpull in the home of the
// user's passwd entry, or, where that home cannot hold it (root's, "/",
// read-only), certpull in /run/user/<uid> when that is the user's own and
// closed to others, as the login manager makes it. Not $HOME or $XDG_RUNTIME_DIR, which the caller
// sets (and cron sets otherwise than a login), and not /tmp, where another user can make the name
// first; a home is made by root for its user.
constexpr const char* rootLockParent = "/run";
constexpr const char* homeCache = ".cache";
constexpr const char* runtimeParent = "/run/user";
constexpr const char* lockHomeName = "certpull";

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The home directory of the user's passwd entry, as written there.
Result<std::string> passwdHome(uid_t uid) {
    std::vector<char> buffer(4096);
    for (int tries = 0; tries < 8; ++tries) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        const std::string who = "home of uid " + std::to_string(uid);
        if (error != 0) return fail(lockError(who, error));
        if (found == nullptr) return fail(lockFailure(who, "no passwd entry"));
        const std::string home = entry.pw_dir ? entry.pw_dir : "";
        if (!home.starts_with('/')) {
            return fail(lockFailure(
                who, "the passwd entry gives " + quote(home) + ", not an absolute path"));
        }
        return home;
    }
    return fail(lockError("home of uid " + std::to_string(uid), ERANGE));
}

// `name` in `parent` as a directory of this user, made (0700) if missing.
// `path` is its text for messages. A link, another owner or anything else is
// refused with what was found there. The lock home itself must be closed to
// everyone else, since anyone who could enter it would hold our locks; our
// own is closed again (0700) when it is not. A directory above it need only
// be closed to other writers, who could swap the lock home for their own.
Result<UniqueFd> ownDirectory(int parent, const char* name, const std::string& path,
                              bool lockHome) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        return fail(lockError(path, errno));
    }
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        struct stat found {};
        if (::fstatat(parent, name, &found, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(found.st_mode)) return fail(lockFailure(path, "is a symbolic link"));
            if (!S_ISDIR(found.st_mode)) return fail(lockFailure(path, "is not a directory"));
            if (found.st_uid != ::geteuid()) {
                return fail(lockFailure(path, "owned by uid " + std::to_string(found.st_uid)));
            }
        }
        return fail(lockError(path, error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(lockError(path, errno));
    if (info.st_uid != ::geteuid()) {
        return fail(lockFailure(path, "owned by uid " + std::to_string(info.st_uid)));
    }
    if (lockHome && (info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
        return fail(lockError(path, errno));
    }
    if (!lockHome && (info.st_mode & 022) != 0) {
        return fail(lockFailure(path, "writable by others (mode " + modeText(info.st_mode) + ")"));
    }
    return fd;
}

// The lock home, opened and checked, with its path for messages.
struct LockHome {
    UniqueFd fd;
    std::string path;
};

// `lockHomeName` in the parent found, made if missing and closed to others.
Result<LockHome> lockHomeIn(int parent, const std::string& parentPath) {
    std::string path = childPath(parentPath, lockHomeName);
    Result<UniqueFd> fd = ownDirectory(parent, lockHomeName, path, true);
    if (!fd) return fail(std::move(fd.error()));
    return LockHome{std::move(*fd), std::move(path)};
}

// .cache/certpull in the home of the user's passwd entry.
Result<LockHome> homeLockHome(uid_t uid) {
    Result<std::string> home = passwdHome(uid);
    if (!home) return fail(std::move(home.error()));
    // The home itself may be a link, as the passwd entry is root's word;
    // it must be the user's (or root's) and closed to other writers.
    const std::string what = *home + " (home of uid " + std::to_string(uid) + ")";
    UniqueFd homeFd(::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!homeFd || ::fstat(homeFd.get(), &info) != 0) return fail(lockError(what, errno));
    if (info.st_uid != uid && info.st_uid != 0) {
        return fail(lockFailure(what, "owned by uid " + std::to_string(info.st_uid)));
    }
    if ((info.st_mode & 022) != 0) {
        return fail(lockFailure(what, "writable by others (mode " + modeText(info.st_mode) + ")"));
    }
    const std::string cachePath = childPath(*home, homeCache);
    Result<UniqueFd> cache = ownDirectory(homeFd.get(), homeCache, cachePath, false);
    if (!cache) return fail(std::move(cache.error()));
    return lockHomeIn(cache->get(), cachePath);
}

// certpull in /run/user/<uid>, when that is the user's own and closed to
// everyone else, as the login manager makes it; nothing when it is not.
std::optional<LockHome> runtimeLockHome(uid_t uid) {
    const UniqueFd users(::open(runtimeParent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!users || ::fstat(users.get(), &info) != 0 || info.st_uid != 0 ||
        (info.st_mode & 022) != 0) {
        return std::nullopt;
    }
    const std::string name = std::to_string(uid);
    const UniqueFd own(
        ::openat(users.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!own || ::fstat(own.get(), &info) != 0 || info.st_uid != uid || (info.st_mode & 077) != 0) {
        return std::nullopt;
    }
    Result<LockHome> home = lockHomeIn(own.get(), childPath(runtimeParent, name));
    if (!home) return std::nullopt;
    return std::move(*home);
}

Result<LockHome> openLockHome() {
    const uid_t uid = ::geteuid();
    if (uid == 0) {
        const UniqueFd parent(::open(rootLockParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return fail(lockError(rootLockParent, errno));
        return lockHomeIn(parent.get(), rootLockParent);
    }
    Result<LockHome> home = homeLockHome(uid);
    if (home) return home;
    // A home that cannot hold it (root's, as a web server's user's often
    // is, or read-only): the runtime directory, else why the home could not.
    if (std::optional<LockHome> runtime = runtimeLockHome(uid)) return std::move(*runtime);
    return home;
}

// How long a run waits for another one holding a lock (it makes no progress
// meanwhile), and how often it looks.
constexpr std::chrono::seconds lockWait = noProgressBound;
constexpr std::chrono::milliseconds lockPoll{10};

// The lock home, opened once per run: it is the user's own, which no other
// user can swap.
Result<int> lockHome(std::string& path) {
    static std::optional<LockHome> opened;
    if (!opened) {
        Result<LockHome> home = openLockHome();
        if (!home) return fail(std::move(home.error()));
        opened = std::move(*home);
    }
    path = opened->path;
    return opened->fd.get();
}

// Whether the file `fd` is still the one named `name` in the lock home: a
// run removing idle lock files may have taken the name away (and another
// run made it anew) after this one opened it.
bool stillNamed(int home, const char* name, int fd) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::fstatat(home, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// How many lock files one run looks at for removal; a longer backlog goes
// over the next runs.
constexpr int idleLocksPerRun = 256;

}  // namespace

Status checkLockHome() {
    std::string path;
    Result<int> home = lockHome(path);
    if (!home) return fail(std::move(home.error()));
    return {};
}

Result<UniqueFd> takeLock(const std::string& name, std::optional<std::string> named) {
    std::string homePath;
    Result<int> home = lockHome(homePath);
    if (!home) return fail(std::move(home.error()));
    const std::string path = homePath + "/" + name;
    const std::string& what = named ? *named : path;
    UniqueFd lock;
    for (long tries = 0; tries <= lockWait / lockPoll; ++tries) {
        if (!lock) {
            lock.reset(
                ::openat(*home, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!lock) return fail(lockError(path, errno));
        }
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            if (stillNamed(*home, name.c_str(), lock.get())) return lock;
            lock.reset();  // removed meanwhile: the name's file now is the lock
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return fail(lockError(what, errno));
        if (HeldSignals::pending()) return fail(lockError(what, EINTR));
        std::this_thread::sleep_for(lockPoll);
    }
    return fail(lockFailure(
        what, "timed out after " + durationText(lockWait) + " waiting for another run"));
}

void removeIdleLocks(bool (*removable)(std::string_view name)) {
    static bool looked = false;
    if (looked) return;
    looked = true;
    std::string homePath;
    Result<int> home = lockHome(homePath);
    if (!home) return;
    UniqueFd listing(::openat(*home, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    const Handle<DIR, ::closedir> entries(::fdopendir(listing.get()));
    if (!entries) return;
    listing.release();  // the listing owns it now
    int seen = 0;
    while (const dirent* entry = ::readdir(entries.get())) {
        const char* name = entry->d_name;
        if (!removable(name)) continue;
        if (++seen > idleLocksPerRun) return;
        const UniqueFd lock(
            ::openat(*home, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        // Held, the file is in use; free, it carries nothing, as a run that
        // takes it looks again that it still has the name.
        if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (stillNamed(*home, name, lock.get())) ::unlinkat(*home, name, 0);
    }
}

}  // namespace certpull
