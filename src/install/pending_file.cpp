#include "install/pending_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"

// How the steps of an atomic replacement map onto the words of the message,
// so an operator reads the same text either way: making the temporary file
// and giving it the owner happen before any byte moves, so "open"; writing,
// setting the mode and syncing put the content down, so "write"; closing,
// renaming and syncing the directory finish the file, so "close".

namespace certpull {
namespace {

// The message of a failed file write: "证书写入文件失败 error:<op> <path>: <reason>",
// where op is "open", "write" or "close" and path is the target as the option
// holds it, whatever file the failing call actually touched.
std::string writeError(std::string_view op, const std::string& path, int error) {
    return "证书写入文件失败 error:" + std::string(op) + " " + path + ": " + errnoText(error);
}

// Writes every byte of `content` to `fd`, continuing partial and interrupted
// writes. Returns 0, or the errno of the write that stopped it.
int writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing would never finish the content.
        if (written == 0) return EIO;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Rewrites `path` where it stands: opened write-only, created with `perm`
// (reduced by the umask) when missing, truncated, written, closed. Follows a
// link to its target; an existing file keeps its owner and mode. A failure
// part way leaves the file partly written, so this is only for files that
// cannot be replaced whole. The error is the full write message.
Status writeInPlace(const std::string& path, std::string_view content, mode_t perm) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
    if (!fd) return fail(writeError("open", path, errno));
    const int writeErrno = writeAll(fd.get(), content);
    const int closeErrno = ::close(fd.release()) == 0 ? 0 : errno;
    // The write's error says more than the close's that follows it.
    if (writeErrno != 0) return fail(writeError("write", path, writeErrno));
    if (closeErrno != 0) return fail(writeError("close", path, closeErrno));
    return {};
}


constexpr int kMaxLinks = 40;  // as many as the kernel follows in one lookup
constexpr int kNameAttempts = 100;

struct Target {
    std::string path;                      // the real file, every link followed
    std::optional<struct statx> existing;  // absent for a file still to be made
};

// The text up to and including the last "/"; empty for a bare name.
std::string parentPrefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Only a plain file with one name can be swapped for a new one: a rename
// would split a hard link, and cannot land on a device or a mount point.
bool replaceable(const struct statx& info) {
    const bool mountRoot = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return S_ISREG(info.stx_mode) && info.stx_nlink == 1 && !mountRoot;
}

// Follows the link chain from `path` to the file a rename has to replace.
// Nothing when it cannot be replaced whole; writing in place then also
// reports any lookup error with the open that meets it.
std::optional<Target> replaceableTarget(const std::string& path) {
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        if (current.ends_with('/')) return std::nullopt;
        struct statx info {};
        if (::statx(AT_FDCWD, current.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) !=
            0) {
            if (errno == ENOENT) return Target{current, std::nullopt};
            return std::nullopt;
        }
        if (!S_ISLNK(info.stx_mode)) {
            if (!replaceable(info)) return std::nullopt;
            return Target{current, info};
        }
        const std::optional<std::string> link = readLink(current);
        if (!link) return std::nullopt;
        current = link->starts_with('/') ? *link : parentPrefix(current) + *link;
    }
    return std::nullopt;
}

std::string temporaryName() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    unsigned char bytes[12] = {};
    // Without randomness a counter still differs; O_EXCL keeps it safe anyway.
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(++counter);
    }
    std::string name = ".certpull-";
    for (unsigned char byte : bytes) name += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return name + ".tmp";
}

// A new file under `prefix`, never an existing one nor through a link, 0600
// (the umask can only narrow it). On failure errno tells why.
UniqueFd createTemporary(const std::string& prefix, std::string& name) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate = prefix + temporaryName();
        UniqueFd fd(
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) name = std::move(candidate);
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

// The directory takes no new file while the file itself may still be writable
// (a read-only directory, a read-only mount under a writable bind mount).
bool refusesNewFiles(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

mode_t currentUmask() {
    // Reading the mask means setting it; the tool runs on a single thread.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

PendingFile::PendingFile(std::string path, std::string_view content, mode_t perm)
    : path_(std::move(path)), content_(content), perm_(perm) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      content_(std::move(other.content_)),
      perm_(other.perm_),
      temporary_(std::exchange(other.temporary_, std::string())),
      directory_(std::move(other.directory_)),
      target_(std::move(other.target_)),
      renamed_(other.renamed_) {}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() {
    if (!temporary_.empty() && !renamed_) ::unlink(temporary_.c_str());
    temporary_.clear();
}

Result<PendingFile> PendingFile::prepare(const std::string& path, std::string_view content,
                                         mode_t perm) {
    PendingFile file(path, content, perm);
    const std::optional<Target> target = replaceableTarget(path);
    if (!target) return file;

    const std::string prefix = parentPrefix(target->path);
    std::string name;
    UniqueFd fd = createTemporary(prefix, name);
    if (!fd) {
        if (refusesNewFiles(errno)) return file;
        return fail(writeError("open", path, errno));
    }
    file.temporary_ = std::move(name);  // from here on removed unless renamed
    file.directory_ = prefix.empty() ? "." : prefix;
    file.target_ = target->path;

    const std::optional<struct statx>& old = target->existing;
    if (old && ::fchown(fd.get(), old->stx_uid, old->stx_gid) != 0) {
        if (errno != EPERM) return fail(writeError("open", path, errno));
        file.discard();  // we may not give the file away; in place it keeps its owner
        return file;
    }
    if (const int error = writeAll(fd.get(), content); error != 0) {
        return fail(writeError("write", path, error));
    }
    // The final mode comes only now, so a key stays 0600 until fully written.
    const mode_t mode = old ? (old->stx_mode & 07777) : (perm & ~currentUmask() & 07777);
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
        return fail(writeError("write", path, errno));
    }
    if (::close(fd.release()) != 0) return fail(writeError("close", path, errno));
    return file;
}

Status PendingFile::commit() {
    if (inPlace()) return writeInPlace(path_, content_, perm_);
    if (::rename(temporary_.c_str(), target_.c_str()) == 0) {
        renamed_ = true;
        return {};
    }
    if (errno != EBUSY && errno != EXDEV) return fail(writeError("close", path_, errno));
    discard();
    return writeInPlace(path_, content_, perm_);
}

Status PendingFile::syncDirectory() const {
    if (!renamed_) return {};
    UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return fail(writeError("close", path_, errno));
    // Some file systems cannot sync a directory; the rename stands regardless.
    if (::fsync(directory.get()) != 0 && errno != EINVAL) {
        return fail(writeError("close", path_, errno));
    }
    return {};
}

}  // namespace certpull
