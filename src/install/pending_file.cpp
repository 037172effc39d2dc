#include "install/pending_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "install/held_signals.h"
#include "install/temporary_name.h"
#include "util/progress_bound.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

// How the steps of an atomic replacement map onto the words of the message,
// so an operator reads the same text either way: making the temporary file,
// giving it the owner and opening a target in place happen before any byte
// moves, so "open"; writing, reserving space, setting the mode and syncing put
// the content down, so "write"; closing, linking, renaming and syncing the
// directory finish the file, so "close".

namespace certpull {

namespace {

// "<op> <path>: <reason>", where path is the target as the option holds it,
// whatever file the failing call actually touched.
std::string writeError(std::string_view op, const std::string& path, std::string_view reason) {
    return std::string(op) + " " + path + ": " + std::string(reason);
}

// The same with the system's reason.
std::string writeError(std::string_view op, const std::string& path, int error) {
    return writeError(op, path, errnoText(error));
}

// Writes every byte of `content` to `fd`. A target that takes nothing for
// the no-progress bound (a FIFO whose reader stalls) ends the run rather than holding it and the
// directory's lock for ever, and a held stop signal ends such a wait at once.
Status writeContent(int fd, std::string_view content) {
    return writeAll(fd, std::span(&content, 1), noProgressBound, HeldSignals::pending);
}

// Only a plain file with one name can be swapped for a new one: a rename
// would split a hard link, and cannot land on a device or a mount point.
bool replaceable(const struct statx& info) {
    const bool mountRoot = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return S_ISREG(info.stx_mode) && info.stx_nlink == 1 && !mountRoot;
}

// The directory takes no new file while the file itself may still be writable
// (a read-only directory, a read-only mount under a writable bind mount).
bool refusesNewFiles(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// The file system has no unnamed temporary files.
bool noUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Linking an unnamed file in goes through its /proc name: linking the
// descriptor itself (AT_EMPTY_PATH) needs a capability root may lack.
std::string procName(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool procMounted() {
    return ::access("/proc/self/fd", X_OK) == 0;
}

mode_t currentUmask() {
    // Reading the mask means setting it for a moment. The only other threads
    // a run has are the helpers glibc's getaddrinfo_a starts for name
    // lookups, which create no files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A new file's mode: nothing the run makes is writable by group or others,
// whatever the umask.
mode_t newFileMode(mode_t perm) {
    return perm & ~currentUmask() & ~mode_t{022} & 07777;
}

}  // namespace

PendingFile::PendingFile(std::string path, std::string_view content, mode_t perm,
                         const FilePolicy& policy)
    : path_(std::move(path)), content_(content), perm_(perm), policy_(policy) {}

void PendingFile::discard() {
    temporary_.remove();
    temporaryLock_.reset();
}

Result<PendingFile> PendingFile::prepare(const std::string& path, WalkedPath target,
                                         std::string_view content, mode_t perm,
                                         const FilePolicy& policy) {
    PendingFile file(path, content, perm, policy);
    file.directory_ = std::move(target.directory);
    file.directoryText_ = std::move(target.directoryText);
    file.sticky_ = target.sticky;
    file.name_ = std::move(target.name);
    file.targetExisted_ = target.existing.has_value();
    if (!target.existing || replaceable(*target.existing) || policy.fixedMode) {
        if (Status written = file.writeTemporary(target.existing ? &*target.existing : nullptr);
            !written) {
            return fail(std::move(written.error()));
        }
        if (!file.inPlace()) return file;
        // A file made anew every time is never written through.
        if (policy.fixedMode) return fail(writeError("open", path, errno));
    }
    if (Status opened = file.openInPlace(); !opened) return fail(std::move(opened.error()));
    return file;
}

Status PendingFile::writeTemporary(const struct statx* existing) {
    const int directory = directory_.get();
    file_.reset(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file_ && procMounted()) {
        kind_ = Kind::unnamed;
        // Locked before it ever has a name, so that no cleaner can take the
        // temporary one it may get just before the rename.
        if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0 && errno != EOPNOTSUPP &&
            errno != ENOLCK) {
            return fail(writeError("open", path_, errno));
        }
        // Drawn now: once the first target has changed, running out of
        // memory must not stop the second.
        linkSource_ = procName(file_.get());
        spareName_ = drawTemporaryName(policy_.temporaryPrefix);
    } else if (file_ || noUnnamedFiles(errno)) {
        file_.reset();
        const std::optional<std::string> name =
            underNewName(policy_.temporaryPrefix, [&](const std::string& candidate) {
                file_.reset(::openat(directory, candidate.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                return file_ && lockTemporary(directory, candidate, file_.get());
            });
        if (!name) {
            if (refusesNewFiles(errno)) return {};
            return fail(writeError("open", path_, errno));
        }
        kind_ = Kind::named;
        temporary_.hold(directory, *name);  // from here on removed unless renamed
        // The lock lasts until the name is gone, past the close below.
        temporaryLock_.reset(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
        if (!temporaryLock_) return fail(writeError("open", path_, errno));
    } else {
        if (refusesNewFiles(errno)) return {};
        return fail(writeError("open", path_, errno));
    }

    if (existing && !policy_.fixedMode &&
        ::fchown(file_.get(), existing->stx_uid, existing->stx_gid) != 0) {
        if (errno != EPERM) return fail(writeError("open", path_, errno));
        // We may not give the file away; in place it keeps its owner.
        discard();
        file_.reset();
        kind_ = Kind::inPlace;
        return {};
    }
    if (Status written = writeContent(file_.get(), content_); !written) {
        return fail(writeError("write", path_, written.error()));
    }
    // The final mode comes only now, so a key stays 0600 until fully written.
    if (::fchmod(file_.get(), finalMode(existing)) != 0 ||
        (policy_.durability == Durability::synced && ::fsync(file_.get()) != 0)) {
        return fail(writeError("write", path_, errno));
    }
    // A named file is complete; an unnamed one stays open until linked in.
    if (kind_ == Kind::named && ::close(file_.release()) != 0) {
        return fail(writeError("close", path_, errno));
    }
    return {};
}

mode_t PendingFile::finalMode(const struct statx* existing) const {
    if (policy_.fixedMode) return perm_ & 07777;
    return existing ? (existing->stx_mode & 07777) : newFileMode(perm_);
}

Status PendingFile::openInPlace() {
    // Without O_TRUNC the old content stays whole until commit writes over it.
    // O_NONBLOCK stays: a FIFO without a reader fails the open, and one whose
    // reader stalls makes the write wait in poll, within its bound.
    constexpr int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;
    file_.reset(::openat(directory_.get(), name_.c_str(), flags | O_NOFOLLOW, newFileMode(perm_)));
    if (!file_) return fail(writeError("open", path_, errno));
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return fail(writeError("open", path_, errno));
    // Another user's file put into a sticky directory after the walk: what
    // is written in place would reach that user.
    if (sticky_ && info.st_uid != 0 && info.st_uid != ::geteuid()) {
        const std::string where = directoryText_ == "/" ? "" : directoryText_;
        return fail(writeError("open", path_,
                               "file " + where + "/" + name_ + " in sticky directory " +
                                   directoryText_ + " is owned by uid " +
                                   std::to_string(info.st_uid)));
    }
    // The new content's space, reserved before any old byte is touched, so a
    // full disk fails here and not half way through the old file.
    if (S_ISREG(info.st_mode) && !content_.empty() &&
        ::fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content_.size())) !=
            0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return fail(writeError("write", path_, errno));
    }
    kind_ = Kind::inPlace;
    return {};
}

Status PendingFile::writeThrough() {
    struct stat info {};
    Status written = writeContent(file_.get(), content_);
    if (written && ::fstat(file_.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::ftruncate(file_.get(), static_cast<off_t>(content_.size())) != 0) {
        written = fail(errnoText(errno));
    }
    const int closeErrno = ::close(file_.release()) == 0 ? 0 : errno;
    // The write's error says more than the close's that follows it.
    if (!written) return fail(writeError("write", path_, written.error()));
    if (closeErrno != 0) return fail(writeError("close", path_, closeErrno));
    return {};
}

Status PendingFile::linkUnnamed() {
    const int directory = directory_.get();
    // A new file needs no name of its own: it appears whole under the target's.
    if (!targetExisted_) {
        if (::linkat(AT_FDCWD, linkSource_.c_str(), directory, name_.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            placed_ = true;
            return {};
        }
        if (errno != EEXIST) return fail(writeError("close", path_, errno));
    }
    // A link cannot replace a name, so the content takes a temporary one for
    // the moment until the rename; the name was drawn when the file was written, so nothing
    // here needs memory unless it is taken.
    const auto link = [&](const std::string& candidate) {
        return ::linkat(AT_FDCWD, linkSource_.c_str(), directory, candidate.c_str(),
                        AT_SYMLINK_FOLLOW) == 0;
    };
    if (link(spareName_)) {
        temporary_.hold(directory, std::move(spareName_));
    } else if (errno != EEXIST) {
        return fail(writeError("close", path_, errno));
    } else if (const std::optional<std::string> name =
                   underNewName(policy_.temporaryPrefix, link)) {
        temporary_.hold(directory, *name);
    } else {
        return fail(writeError("close", path_, errno));
    }
    return {};  // the rename follows at once
}

Status PendingFile::commit() {
    if (inPlace()) return writeThrough();
    if (kind_ == Kind::unnamed) {
        if (Status linked = linkUnnamed(); !linked || placed_) return linked;
    }
    if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), name_.c_str()) == 0) {
        temporary_.release();
        temporaryLock_.reset();
        placed_ = true;
        return {};
    }
    if ((errno != EBUSY && errno != EXDEV) || policy_.fixedMode) {
        return fail(writeError("close", path_, errno));
    }
    discard();
    if (Status opened = openInPlace(); !opened) return opened;
    return writeThrough();
}

Status PendingFile::syncDirectory() const {
    if (!placed_ || policy_.durability == Durability::unsynced) return {};
    // Some file systems cannot sync a directory; the rename stands regardless.
    if (::fsync(directory_.get()) != 0 && errno != EINVAL) {
        return fail(writeError("close", path_, errno));
    }
    return {};
}

void PendingFile::removeStaleTemporaries() const {
    certpull::removeStaleTemporaries(directory_.get(), policy_.temporaryPrefix);
}

}  // namespace certpull
