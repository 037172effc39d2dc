#include "install/path_walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/mount_owner.h"
#include "util/path_text.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"

// Each step opens one name under the descriptor of a directory already
// checked, with O_NOFOLLOW, and checks what it opened through the new
// descriptor; a name holds no slash, so no link can be followed behind the
// walk's back and openat2's resolve flags would add nothing. Links are read
// through a descriptor of the link itself, so the text read is that of the
// link whose owner was checked.

namespace certpull {

namespace {

// One name still to walk. `level` is the path as written up to the name that
// brought it in, for the mkdir message, or empty when an error is the
// target's own ("open"). Only names of the path as written are made.
struct Piece {
    std::string name;
    std::string level;
    bool written = false;
};

// A directory reached, for ".." and for messages.
struct Reached {
    dev_t device;
    ino_t inode;
    std::uint64_t mount;  // its mount's id, 0 where the kernel gives none
    std::string text;
    bool sticky;
    std::optional<std::string> locked;  // "immutable" or "append-only"
};

std::string octal(mode_t mode) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
    return buffer;
}

bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

std::string childText(const std::string& parent, std::string_view name) {
    return (parent == "/" ? parent : parent + "/") + std::string(name);
}

// Every piece between slashes, empty ones and "." dropped; a trailing slash
// leaves an empty last piece, the name of no file.
std::vector<std::string> piecesOf(std::string_view text) {
    std::vector<std::string> pieces;
    for (std::string_view piece : pathPieces(text)) {
        if (piece != ".") pieces.emplace_back(piece);
    }
    if (text.ends_with('/')) pieces.emplace_back();
    return pieces;
}

// Why a directory reached is refused, or nothing when it is safe.
std::optional<std::string> directoryRefusal(const struct statx& info, const std::string& text,
                                            Owners owners) {
    if (owners == Owners::trusted && !trustedOwner(info.stx_uid)) {
        return "directory " + text + " is owned by uid " + std::to_string(info.stx_uid);
    }
    if ((info.stx_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.stx_mode & S_ISVTX) == 0) {
        return "directory " + text + " is writable by " +
               ((info.stx_mode & S_IWOTH) != 0 ? "others" : "group") + " (mode " +
               octal(info.stx_mode) + ")";
    }
    return std::nullopt;
}

// "immutable" or "append-only" when the file refuses to change that way.
std::optional<std::string> lockedAttribute(const struct statx& info) {
    const auto has = [&](std::uint64_t attribute) {
        return (info.stx_attributes_mask & attribute) != 0 &&
               (info.stx_attributes & attribute) != 0;
    };
    if (has(STATX_ATTR_IMMUTABLE)) return "immutable";
    if (has(STATX_ATTR_APPEND)) return "append-only";
    return std::nullopt;
}

std::optional<std::string> readLinkAt(int fd) {
    std::string buffer(256, '\0');
    while (buffer.size() <= PATH_MAX) {
        const ssize_t length = ::readlinkat(fd, "", buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
    errno = ENAMETOOLONG;
    return std::nullopt;
}

// Whether the kernel lets users hard link only files they own or may read
// and write (fs.protected_hardlinks = 1); unknown counts as no.
bool hardLinksProtected() {
    const UniqueFd fd(::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC));
    char value = 0;
    return fd && ::read(fd.get(), &value, 1) == 1 && value == '1';
}

// The type and mount of what `fd` (or `name` under it) is, from what the
// kernel holds: AT_STATX_DONT_SYNC asks no file system, so nothing reaches
// a mount's daemon before the mount is judged.
bool cachedStatx(int fd, const char* name, struct statx& info) {
    const int flags =
        AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (*name == '\0' ? AT_EMPTY_PATH : 0);
    return ::statx(fd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) == 0;
}

std::string kindText(const struct statx& info) {
    return S_ISDIR(info.stx_mode) ? "directory " : "file ";
}

bool onProc(int directory) {
    struct statfs info {};
    return ::fstatfs(directory, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

class Walk {
  public:
    // `directoryOnly`: the path names a directory, walked as a target's
    // directory is. `reading`: for a file to read, whose levels are never
    // made, so an error at one is the file's own ("open").
    Walk(const std::string& path, Levels levels, Owners owners, bool directoryOnly = false,
         bool reading = false)
        : path_(path),
          levels_(levels),
          owners_(owners),
          directoryOnly_(directoryOnly),
          reading_(reading) {}

    Result<WalkedPath, WriteError> run() {
        if (Step started = start(); !started) return std::unexpected(std::move(started.error()));
        // Each turn takes one piece; a link adds the pieces of its target, at
        // most maxLinks times, each far shorter than PATH_MAX.
        while (!pieces_.empty()) {
            Piece piece = std::move(pieces_.front());
            pieces_.pop_front();
            if (pieces_.empty()) {
                // A directory's walk ends at the empty piece its trailing slash leaves.
                if (directoryOnly_ && piece.name.empty()) return finish("");
                Result<bool, WriteError> done = target(piece);
                if (!done) return std::unexpected(std::move(done.error()));
                if (*done) return finish(piece.name);
                continue;
            }
            if (Step stepped = level(piece); !stepped) {
                return std::unexpected(std::move(stepped.error()));
            }
        }
        return openError(ENOENT);  // no path at all
    }

  private:
    // A step of the walk, or why it stopped.
    using Step = Result<void, WriteError>;

    std::unexpected<WriteError> refusal(const std::string& cause) const {
        return std::unexpected(WriteError("open " + path_ + ": " + cause));
    }

    std::unexpected<WriteError> openError(int error) const { return refusal(errnoText(error)); }

    // A level's error names the directory the target needed.
    std::unexpected<WriteError> errorAt(const Piece& piece, int error) const {
        if (piece.level.empty() || reading_) return openError(error);
        return std::unexpected(
            WriteError("mkdir " + piece.level + ": " + errnoText(error), directoryOf(path_)));
    }

    // The root, then for a relative path the working directory's own path.
    Step start() {
        if (path_.empty()) return openError(ENOENT);
        UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return openError(errno);
        if (Step entered = enter(std::move(root), "/"); !entered) return entered;
        if (!path_.starts_with('/')) {
            std::string cwd(PATH_MAX, '\0');
            if (::getcwd(cwd.data(), cwd.size()) == nullptr) return openError(errno);
            cwd.resize(cwd.find('\0'));
            for (std::string& name : piecesOf(cwd)) pieces_.push_back({std::move(name), "", false});
        }
        const std::vector<std::string> names = piecesOf(path_);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A level's text is the path as written up to it; the last piece has none.
            pieces_.push_back({names[i], i + 1 < names.size() ? levelText(i) : "", true});
        }
        if (names.empty()) pieces_.push_back({"", "", true});  // "/" or "."
        return {};
    }

    // The path as written up to its piece `index`, "." pieces kept.
    std::string levelText(std::size_t index) const {
        std::string text;
        std::string_view rest = path_;
        const bool absolute = rest.starts_with('/');
        std::size_t seen = 0;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view piece = rest.substr(0, slash);
            if (!piece.empty()) {
                if (absolute || !text.empty()) text += '/';
                text += piece;
                if (piece != "." && seen++ == index) return text;
            }
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        return text;
    }

    // Refuses what another mount than the directory reached holds, when the
    // mount table shows that mount untrusted; `info` is from cachedStatx.
    Step judgeMount(const struct statx& info, const std::string& text) const {
        if ((info.stx_mask & STATX_MNT_ID) == 0 || info.stx_mnt_id == here().mount) return {};
        if (std::optional<std::string> mount = untrustedMountOf(info.stx_mnt_id)) {
            return refusal(kindText(info) + text + " is " + *mount);
        }
        return {};
    }

    // A descriptor that pins the directory `name` under `at` without asking
    // its file system anything, and what cachedStatx says of it; the errno
    // otherwise (ELOOP for a link). What it pins is judged, so a mount made
    // over the name meanwhile is not asked anything either.
    static Result<UniqueFd, int> pinnedDirectory(int at, const char* name, struct statx& info) {
        UniqueFd entry(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry || !cachedStatx(entry.get(), "", info)) return std::unexpected(errno);
        if (S_ISLNK(info.stx_mode)) return std::unexpected(ELOOP);
        if (!S_ISDIR(info.stx_mode)) return std::unexpected(ENOTDIR);
        return entry;
    }

    // Opens for reading a directory pinnedDirectory gave, once judgeMount passed it.
    Result<UniqueFd, WriteError> openPinned(const UniqueFd& pinned, const struct statx& info,
                                            const std::string& text, const Piece& piece) const {
        if (Step judged = judgeMount(info, text); !judged) {
            return std::unexpected(std::move(judged.error()));
        }
        UniqueFd directory(::openat(pinned.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory) return errorAt(piece, errno);
        return directory;
    }

    // Takes `fd` as the directory reached, once it passes.
    Step enter(UniqueFd fd, std::string text) {
        struct statx info {};
        if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &info) != 0) {
            return openError(errno);
        }
        if (!S_ISDIR(info.stx_mode)) return openError(ENOTDIR);
        if (std::optional<std::string> refused = directoryRefusal(info, text, owners_)) {
            return refusal(*refused);
        }
        // What a user's FUSE daemon says of owners and modes is that user's word.
        if (std::optional<std::string> mount = untrustedMount(fd.get())) {
            return refusal("directory " + text + " is " + *mount);
        }
        reached_.push_back({makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino,
                            (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0,
                            std::move(text), (info.stx_mode & S_ISVTX) != 0,
                            lockedAttribute(info)});
        current_ = std::move(fd);
        return {};
    }

    const Reached& here() const { return reached_.back(); }

    // One directory level: "..", a link to follow, a directory to enter or to make.
    Step level(const Piece& piece) {
        // Below a level still to be made, the rest waits for it to exist:
        // even a ".." that undoes it is resolved only once it is made.
        if (!missing_.empty()) {
            if (!piece.name.empty()) missing_.push_back(piece.name);
            return {};
        }
        if (piece.name.empty()) return {};
        if (piece.name == "..") return parent(piece);
        const std::string text = childText(here().text, piece.name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            struct statx info {};
            Result<UniqueFd, int> next = pinnedDirectory(current_.get(), piece.name.c_str(), info);
            if (next) {
                Result<UniqueFd, WriteError> opened = openPinned(*next, info, text, piece);
                if (!opened) return std::unexpected(std::move(opened.error()));
                return enter(std::move(*opened), text);
            }
            const int error = next.error();
            // A link is not opened as a directory: the walk follows it itself.
            if (error == ELOOP) return follow(piece);
            if (error != ENOENT || !piece.written) return errorAt(piece, error);
            if (levels_ == Levels::check) {
                missing_.push_back(piece.name);
                return {};
            }
            // Nothing it makes is writable by group or others, whatever the umask.
            if (::mkdirat(current_.get(), piece.name.c_str(), 0755) != 0 && errno != EEXIST) {
                return errorAt(piece, errno);
            }
        }
        return errorAt(piece, ENOENT);  // made, and gone again at once
    }

    // The parent of the real directory reached so far; the root's is the root.
    Step parent(const Piece& piece) {
        if (reached_.size() == 1 && jumped_) {
            // Reached through a /proc link: its parent is judged afresh.
            std::string text = here().text + "/..";
            struct statx info {};
            Result<UniqueFd, int> pinned = pinnedDirectory(current_.get(), "..", info);
            if (!pinned) return errorAt(piece, pinned.error());
            Result<UniqueFd, WriteError> up = openPinned(*pinned, info, text, piece);
            if (!up) return std::unexpected(std::move(up.error()));
            reached_.clear();
            return enter(std::move(*up), std::move(text));
        }
        if (reached_.size() == 1) return {};
        UniqueFd up(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (!up || ::fstat(up.get(), &info) != 0) return errorAt(piece, errno);
        const Reached& above = reached_[reached_.size() - 2];
        // Moved meanwhile: its parent now is no directory this walk checked.
        if (info.st_dev != above.device || info.st_ino != above.inode) {
            return refusal("directory " + here().text + " moved during the check");
        }
        reached_.pop_back();
        current_ = std::move(up);
        return {};
    }

    // Reads the link `piece` names here and puts its target's pieces first.
    Step follow(const Piece& piece) {
        const std::string text = childText(here().text, piece.name);
        UniqueFd link(
            ::openat(current_.get(), piece.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!link || ::fstat(link.get(), &info) != 0) return errorAt(piece, errno);
        if (!S_ISLNK(info.st_mode)) return errorAt(piece, EAGAIN);  // swapped meanwhile
        if (!trustedOwner(info.st_uid)) {
            return refusal("link " + text + " is owned by uid " + std::to_string(info.st_uid));
        }
        // Judged as a file there: a hard link to one of root's links proves
        // nothing of who put it in a sticky directory.
        if (here().sticky && info.st_nlink > 1 && !hardLinksProtected()) {
            return refusal("link " + text + " in sticky directory " + here().text + " has " +
                           std::to_string(info.st_nlink) + " links");
        }
        if (++links_ > maxLinks) return errorAt(piece, ELOOP);
        const std::optional<std::string> target = readLinkAt(link.get());
        if (!target) return errorAt(piece, errno);
        // A descriptor's link in /proc names no file for a pipe, a socket or
        // a deleted file ("pipe:[4711]"); its text would lead elsewhere.
        if (onProc(current_.get()) &&
            (!target->starts_with('/') ? target->find(':') != std::string::npos
                                       : target->ends_with(" (deleted)"))) {
            return refusal(text + " is " + *target + ", not a file");
        }
        if (target->empty()) return errorAt(piece, ENOENT);
        // A link of a process in /proc (its root, its working directory, a
        // descriptor) leads where the kernel says, which its text need not
        // name: another mount namespace's root reads "/". It is opened
        // through the kernel; a directory is walked on from there, and any
        // other file must be the one its text leads to.
        if (onProc(current_.get()) && target->starts_with('/')) {
            return followMagic(piece, text, *target);
        }
        if (target->starts_with('/')) {
            UniqueFd root(::openat(current_.get(), "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!root) return errorAt(piece, errno);
            reached_.clear();
            jumped_ = false;
            if (Step entered = enter(std::move(root), "/"); !entered) return entered;
        }
        std::vector<std::string> names = piecesOf(*target);
        // A trailing slash matters only when the link is the target itself.
        if (!pieces_.empty() && !names.empty() && names.back().empty()) names.pop_back();
        if (names.empty()) names.emplace_back();
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            pieces_.push_front({std::move(*name), piece.level, false});
        }
        return {};
    }

    Step followMagic(const Piece& piece, const std::string& text, const std::string& target) {
        UniqueFd object(::openat(current_.get(), piece.name.c_str(), O_PATH | O_CLOEXEC));
        struct statx info {};
        if (!object || !cachedStatx(object.get(), "", info)) return errorAt(piece, errno);
        // Wherever the link leads, that mount is judged before it is asked anything.
        if (Step judged = judgeMount(info, text); !judged) return judged;
        if (S_ISDIR(info.stx_mode)) {
            UniqueFd directory(::openat(object.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!directory) return errorAt(piece, errno);
            reached_.clear();
            jumped_ = true;
            return enter(std::move(directory), text);
        }
        if (!pieces_.empty()) return errorAt(piece, ENOTDIR);
        // The target itself: its text is walked, and must reach this file.
        expected_ = std::pair(makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino);
        UniqueFd root(::openat(current_.get(), "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return errorAt(piece, errno);
        reached_.clear();
        jumped_ = false;
        if (Step entered = enter(std::move(root), "/"); !entered) return entered;
        std::vector<std::string> names = piecesOf(target);
        if (names.empty()) names.emplace_back();
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            pieces_.push_front({std::move(*name), piece.level, false});
        }
        linkText_ = text;
        return {};
    }

    // The last piece: true once it names the target, false when it was a
    // link whose target's pieces now follow.
    Result<bool, WriteError> target(const Piece& piece) {
        // A name below a level still to be made is judged once it is made.
        if (!missing_.empty()) return true;
        if (piece.name.empty() || piece.name == "." || piece.name == "..") {
            return openError(EISDIR);
        }
        const std::string text = childText(here().text, piece.name);
        // A mount over the target (a user may mount over a file of theirs) is
        // judged before that file system is asked for the file's owner.
        if (struct statx ahead{}; cachedStatx(current_.get(), piece.name.c_str(), ahead)) {
            if (Step judged = judgeMount(ahead, text); !judged) {
                return std::unexpected(std::move(judged.error()));
            }
        }
        struct statx info {};
        if (::statx(current_.get(), piece.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
                    &info) != 0) {
            if (errno == ENOENT) return true;
            return openError(errno);
        }
        if (S_ISLNK(info.stx_mode)) {
            if (Step followed = follow(piece); !followed) {
                return std::unexpected(std::move(followed.error()));
            }
            return false;
        }
        if (here().sticky && !trustedOwner(info.stx_uid)) {
            return refusal("file " + text + " in sticky directory " + here().text +
                           " is owned by uid " + std::to_string(info.stx_uid));
        }
        // Where hard links are not protected anyone may link any file into a
        // sticky directory, root's own among them, so its owner proves
        // nothing: written in place, the file linked would change.
        if (here().sticky && !S_ISDIR(info.stx_mode) && info.stx_nlink > 1 &&
            !hardLinksProtected()) {
            return refusal("file " + text + " in sticky directory " + here().text + " has " +
                           std::to_string(info.stx_nlink) + " links");
        }
        if (expected_ && (makedev(info.stx_dev_major, info.stx_dev_minor) != expected_->first ||
                          info.stx_ino != expected_->second)) {
            return refusal(linkText_ + " is not the file its link names");
        }
        if (std::optional<std::string> locked = lockedAttribute(info)) {
            return refusal("file " + text + " is " + *locked);
        }
        existing_ = info;
        return true;
    }

    Result<WalkedPath, WriteError> finish(std::string name) {
        if (expected_ && !existing_) return refusal(linkText_ + " is not the file its link names");
        if (missing_.empty() && here().locked) {
            return refusal("directory " + here().text + " is " + *here().locked);
        }
        WalkedPath walked;
        walked.directory = std::move(current_);
        walked.directoryText = here().text;
        walked.device = here().device;
        walked.inode = here().inode;
        walked.sticky = here().sticky;
        walked.name = std::move(name);
        walked.existing = existing_;
        walked.missing = std::move(missing_);
        return walked;
    }

    const std::string& path_;
    const Levels levels_;
    const Owners owners_;
    const bool directoryOnly_;
    const bool reading_;
    std::deque<Piece> pieces_;
    std::vector<Reached> reached_;  // from the root to current_
    UniqueFd current_;
    std::vector<std::string> missing_;
    std::optional<struct statx> existing_;
    int links_ = 0;
    bool jumped_ = false;  // reached_ starts at a directory a /proc link led to
    // The file a /proc link as the target led to, which its text must reach.
    std::optional<std::pair<dev_t, ino_t>> expected_;
    std::string linkText_;
};

}  // namespace

Result<WalkedPath, WriteError> walkPath(const std::string& path, Levels levels, Owners owners) {
    return Walk(path, levels, owners).run();
}

Result<WalkedPath, WriteError> walkDirectory(const std::string& path, Levels levels,
                                             Owners owners) {
    const std::string slashed = path + "/";
    return Walk(slashed, levels, owners, true).run();
}

Result<OpenedFile, std::string> openToRead(const std::string& path) {
    Result<WalkedPath, WriteError> walked =
        Walk(path, Levels::check, Owners::trusted, false, true).run();
    if (!walked) return std::unexpected(std::move(walked.error().reason));
    const std::string opening = "open " + path + ": ";
    if (!walked->existing || !walked->missing.empty()) {
        return std::unexpected(opening + errnoText(ENOENT));
    }
    UniqueFd file(::openat(walked->directory.get(), walked->name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::unexpected(opening + errnoText(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(opening + errnoText(errno));
    const struct statx& seen = *walked->existing;
    if (info.st_dev != makedev(seen.stx_dev_major, seen.stx_dev_minor) ||
        info.st_ino != seen.stx_ino) {
        return std::unexpected(opening + "file " + childText(walked->directoryText, walked->name) +
                               " changed during the check");
    }
    return OpenedFile{std::move(walked->directory), std::move(walked->directoryText),
                      std::move(file)};
}

bool sameTarget(const WalkedPath& a, const WalkedPath& b) {
    if (a.existing && b.existing) {
        return a.existing->stx_dev_major == b.existing->stx_dev_major &&
               a.existing->stx_dev_minor == b.existing->stx_dev_minor &&
               a.existing->stx_ino == b.existing->stx_ino;
    }
    // Levels still to be made are made as real directories, so a ".." among
    // them leads to the one before it.
    const auto made = [](const WalkedPath& walked) {
        std::vector<std::string> levels;
        for (const std::string& level : walked.missing) {
            if (level != "..") {
                levels.push_back(level);
            } else if (!levels.empty()) {
                levels.pop_back();
            }
        }
        return levels;
    };
    return !a.existing && !b.existing && a.device == b.device && a.inode == b.inode &&
           made(a) == made(b) && a.name == b.name;
}

}  // namespace certpull
