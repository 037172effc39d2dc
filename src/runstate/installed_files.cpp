#include "runstate/installed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "install/path_walk.h"
#include "install/write_stage.h"
#include "util/result.h"
#include "util/secret.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

// Compares the pieces of a file with the texts, in order, as they come.
class Matcher {
  public:
    explicit Matcher(std::array<std::string_view, 3> expected) : expected_(expected) {}

    bool take(std::string_view piece) {
        while (!piece.empty()) {
            while (part_ < expected_.size() && expected_[part_].empty()) ++part_;
            if (part_ == expected_.size()) return false;  // the file is longer
            std::string_view& want = expected_[part_];
            const std::size_t n = std::min(want.size(), piece.size());
            if (want.substr(0, n) != piece.substr(0, n)) return false;
            want.remove_prefix(n);
            piece.remove_prefix(n);
        }
        return true;
    }

    bool complete() const {
        for (const std::string_view& part : expected_) {
            if (!part.empty()) return false;
        }
        return true;
    }

  private:
    std::array<std::string_view, 3> expected_;
    std::size_t part_ = 0;
};

// Far above any certificate chain; a file past it is not one, and reading it
// whole would only cost memory.
constexpr std::size_t pemBound = 1024 * 1024;

// The regular file at path, opened where a walk of it leads, or why not:
// "open <path>: <reason>" or "<path>: not a regular file". Nothing else is
// opened, so a device there is never touched.
Result<UniqueFd> openInstalled(const std::string& path) {
    Result<WalkedPath, WriteError> walked = walkPath(path, Levels::check);
    if (!walked) return fail(std::move(walked.error().reason));
    if (!walked->existing || !walked->missing.empty()) {
        return fail("open " + path + ": " + errnoText(ENOENT));
    }
    if (!S_ISREG(walked->existing->stx_mode)) return fail(path + ": not a regular file");
    UniqueFd fd(::openat(walked->directory.get(), walked->name.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail("open " + path + ": " + errnoText(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("open " + path + ": " + errnoText(errno));
    // Swapped since the walk: not the file the walk judged.
    if (!S_ISREG(info.st_mode) || info.st_ino != walked->existing->stx_ino) {
        return fail("open " + path + ": " + errnoText(EAGAIN));
    }
    return fd;
}

// Hands the file's bytes to sink a piece at a time, wiping each; true when
// the whole file went, false on a read error or when sink said stop.
bool readAll(int fd, const std::function<bool(std::string_view)>& sink) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    // Left unset: only what read() put there is looked at, and only that is
    // wiped, so a small file costs no clearing of the whole chunk.
    std::array<char, 16384> chunk;
    std::size_t used = 0;
    bool whole = false;
    // A regular file ends; the bound is only there so that no loop is open.
    for (off_t seen = 0; seen <= info.st_size;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        seen += got;
        used = std::max(used, static_cast<std::size_t>(got));
        if (!sink({chunk.data(), static_cast<std::size_t>(got)})) break;
    }
    wipeBytes(chunk.data(), used);
    return whole;
}

bool matches(const std::string& path, std::array<std::string_view, 3> expected) {
    Matcher matcher(expected);
    return readChecked(path, [&](std::string_view piece) { return matcher.take(piece); }) &&
           matcher.complete();
}

}  // namespace

bool readChecked(const std::string& path, const std::function<bool(std::string_view)>& sink) {
    const Result<UniqueFd> fd = openInstalled(path);
    return fd && readAll(fd->get(), sink);
}

Result<CertificateInfo> installedCertificate(const std::string& pemPath) {
    try {
        const Result<UniqueFd> fd = openInstalled(pemPath);
        if (!fd) return fail(fd.error());
        std::string text;
        // One byte past the bound is enough to know the file is too long.
        const bool whole = readAll(fd->get(), [&](std::string_view piece) {
            text.append(piece.substr(0, pemBound + 1 - text.size()));
            return text.size() <= pemBound;
        });
        if (text.size() > pemBound) return fail(pemPath + ": larger than 1 MiB");
        if (!whole) return fail("read " + pemPath + ": " + errnoText(errno));
        return certificateIn(text, pemPath);
    } catch (const std::bad_alloc&) {
        return fail(outOfMemory);
    }
}

namespace {

// Whether both paths name one file, as writeCertificates decides it.
bool combined(const std::string& keyPath, const std::string& pemPath,
              const Result<WalkedPath, WriteError>& keyTarget,
              const Result<WalkedPath, WriteError>& pemTarget) {
    return keyPath == pemPath || (keyTarget && pemTarget && sameTarget(*keyTarget, *pemTarget));
}

// When the walked target last changed, if it is there.
std::optional<std::int64_t> changedAt(const Result<WalkedPath, WriteError>& target) {
    if (!target || !target->existing || !target->missing.empty()) return std::nullopt;
    return target->existing->stx_mtime.tv_sec;
}

std::optional<std::int64_t> laterChange(const Result<WalkedPath, WriteError>& keyTarget,
                                        const Result<WalkedPath, WriteError>& pemTarget) {
    const std::optional<std::int64_t> key = changedAt(keyTarget);
    const std::optional<std::int64_t> pem = changedAt(pemTarget);
    if (!key || !pem) return std::nullopt;
    return std::max(*key, *pem);
}

// Far above any key or certificate file a server loads.
constexpr std::size_t maxPairFileBytes = 1 << 20;

bool readWhole(const std::string& path, SecretText& text) {
    return readChecked(path, [&](std::string_view piece) {
        text += piece;
        return text.size() <= maxPairFileBytes;
    });
}

}  // namespace

InstalledComparison compareInstalled(const std::string& keyPath, std::string_view key,
                                     const std::string& pemPath, std::string_view pem) {
    Result<WalkedPath, WriteError> keyTarget = walkPath(keyPath, Levels::check);
    Result<WalkedPath, WriteError> pemTarget = walkPath(pemPath, Levels::check);
    InstalledComparison comparison;
    comparison.changed = laterChange(keyTarget, pemTarget);
    if (combined(keyPath, pemPath, keyTarget, pemTarget)) {
        // As writeCertificates writes one file named twice.
        const std::array<std::string_view, 3> layout = combinedLayout(key, pem);
        comparison.digest = PairDigest::ofCombined(layout[0], layout[1], layout[2]);
        comparison.same = keyTarget && pemTarget && matches(keyPath, layout);
        return comparison;
    }
    comparison.digest = PairDigest::of(key, pem);
    comparison.same = keyTarget && pemTarget && matches(keyPath, {key, "", ""}) &&
                      matches(pemPath, {pem, "", ""});
    return comparison;
}

std::optional<PairDigest> installedDigest(const std::string& keyPath, const std::string& pemPath) {
    const Result<WalkedPath, WriteError> keyTarget = walkPath(keyPath, Levels::check);
    const Result<WalkedPath, WriteError> pemTarget = walkPath(pemPath, Levels::check);
    SecretText keyFile;
    if (!readWhole(keyPath, keyFile)) return std::nullopt;
    if (combined(keyPath, pemPath, keyTarget, pemTarget)) return PairDigest::of(keyFile, "");
    SecretText pemFile;
    if (!readWhole(pemPath, pemFile)) return std::nullopt;
    return PairDigest::of(keyFile, pemFile);
}

std::optional<std::int64_t> installedChanged(const std::string& keyPath,
                                             const std::string& pemPath) {
    return laterChange(walkPath(keyPath, Levels::check), walkPath(pemPath, Levels::check));
}

}  // namespace certpull
