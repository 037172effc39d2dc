#include "install/write_stage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "install/path_walk.h"
#include "install/pending_file.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {

Result<PendingFile> stageFile(const std::string& path, std::string_view content, mode_t perm) {
    Result<WalkedPath> target = walkPath(path, Levels::create);
    if (!target) return fail(target.error());
    return PendingFile::prepare(path, std::move(*target), content, perm);
}

namespace {

constexpr mode_t kKeyMode = 0600;
constexpr mode_t kPemMode = 0666;

// The signals that stop a run on request. Arriving while the files change,
// they would leave the pair half replaced, so the stage only records them and
// acts on them once it is over; a handler (not a mask) also catches one that
// the kernel hands to a thread a library left behind.
constexpr std::array kHeldSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

volatile std::sig_atomic_t heldSignal = 0;

extern "C" void holdSignal(int signal) {
    if (heldSignal == 0) heldSignal = signal;
}

class HeldSignals {
  public:
    HeldSignals() {
        heldSignal = 0;
        struct sigaction hold {};
        hold.sa_handler = holdSignal;
        hold.sa_flags = SA_RESTART;
        sigemptyset(&hold.sa_mask);
        for (std::size_t i = 0; i < kHeldSignals.size(); ++i) {
            ::sigaction(kHeldSignals[i], nullptr, &previous_[i]);
            // One the caller ignores (nohup) stays ignored.
            if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kHeldSignals[i], &hold, nullptr);
        }
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // Puts the old actions back and ends the process by a signal that came
    // meanwhile, as it would have ended at once in any other stage.
    ~HeldSignals() {
        for (std::size_t i = 0; i < kHeldSignals.size(); ++i) {
            ::sigaction(kHeldSignals[i], &previous_[i], nullptr);
        }
        if (const int signal = heldSignal; signal != 0) {
            ::signal(signal, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, signal);
            ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
            ::raise(signal);
        }
    }

    static bool pending() { return heldSignal != 0; }

  private:
    std::array<struct sigaction, kHeldSignals.size()> previous_{};
};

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

// Takes the lock of each directory the files go into, in one order for every
// run, so two runs over the same two directories cannot wait on each other.
// Gives up after kLockWait, or at once when a held signal is waiting, as
// nothing has been written yet.
Result<std::vector<UniqueFd>> lockDirectories(std::span<const PendingFile* const> files) {
    std::vector<LockedDirectory> directories;
    for (const PendingFile* file : files) {
        struct stat info {};
        if (file->directory() >= 0 && ::fstat(file->directory(), &info) == 0) {
            directories.push_back({info.st_dev, info.st_ino, file->directoryText()});
        }
    }
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    if (directories.empty()) return std::vector<UniqueFd>();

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
    return locks;  // closing them releases the locks
}

// Puts files in place as one change, under the lock of their directories:
// in-place writes first, as they are the steps that can still fail half way
// (their space is reserved, but a device may refuse), then the renames, which
// hardly fail at all, then the syncs, so that a sync failure cannot split the
// pair.
template <std::size_t n>
Status install(const std::array<std::reference_wrapper<PendingFile>, n>& files) {
    std::array<const PendingFile*, n> pointers{};
    for (std::size_t i = 0; i < n; ++i) pointers[i] = &files[i].get();
    Result<std::vector<UniqueFd>> locks = lockDirectories(pointers);
    if (!locks) return fail(locks.error());
    for (PendingFile& file : files) {
        if (!file.inPlace()) continue;
        if (Status done = file.commit(); !done) return done;
    }
    for (PendingFile& file : files) {
        if (file.inPlace()) continue;
        if (Status done = file.commit(); !done) return done;
    }
    for (const PendingFile& file : files) {
        if (Status synced = file.syncDirectory(); !synced) return synced;
    }
    return {};
}

// Stages the file where a checked walk of `path` led; only missing levels
// make it walk again, making them.
Result<PendingFile> stageChecked(const std::string& path, WalkedPath target,
                                 std::string_view content, mode_t perm) {
    if (!target.missing.empty()) return stageFile(path, content, perm);
    return PendingFile::prepare(path, std::move(target), content, perm);
}

Status writePair(const std::string& keyPath, std::string_view key, const std::string& pemPath,
                 std::string_view pem) {
    // Both paths are walked before anything is made or written, so that one
    // another user could redirect stops the run with neither touched.
    Result<WalkedPath> keyTarget = walkPath(keyPath, Levels::check);
    if (!keyTarget) return fail(keyTarget.error());
    Result<WalkedPath> pemTarget = walkPath(pemPath, Levels::check);
    if (!pemTarget) return fail(pemTarget.error());
    // One file named twice (the same text, the same file through links or
    // hard links, one name still to be made) gets both texts once, the way
    // servers that load key and certificate from one file read them; written
    // twice, the certificate would replace the key.
    if (keyPath == pemPath || sameTarget(*keyTarget, *pemTarget)) {
        std::string combined(key);
        if (!combined.ends_with('\n')) combined += '\n';
        combined += pem;
        Result<PendingFile> file = stageChecked(keyPath, std::move(*keyTarget), combined, kKeyMode);
        if (!file) return fail(file.error());
        return install(std::array{std::ref(*file)});
    }
    // Both files are made ready, in-place ones opened with their space
    // reserved, before either target changes, so a failure up to here leaves
    // the old pair as it was, with no temporary file.
    Result<PendingFile> keyFile = stageChecked(keyPath, std::move(*keyTarget), key, kKeyMode);
    if (!keyFile) return fail(keyFile.error());
    Result<PendingFile> pemFile = stageChecked(pemPath, std::move(*pemTarget), pem, kPemMode);
    if (!pemFile) return fail(pemFile.error());
    return install(std::array{std::ref(*keyFile), std::ref(*pemFile)});
}

}  // namespace

Status writeCertificates(const std::string& keyPath, std::string_view key,
                         const std::string& pemPath, std::string_view pem) {
    // Declared first so that it acts last, once every temporary file is gone.
    const HeldSignals held;
    try {
        return writePair(keyPath, key, pemPath, pem);
    } catch (const std::bad_alloc&) {
        // Every file object has been undone by now, and with it the memory
        // the copies took, so the message itself has room again.
        return fail(writeFailure(errnoText(ENOMEM)));
    }
}

}  // namespace certpull
