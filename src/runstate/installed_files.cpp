#include "runstate/installed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "install/path_walk.h"
#include "util/secret.h"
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

bool matches(const std::string& path, std::array<std::string_view, 3> expected) {
    Matcher matcher(expected);
    return readChecked(path, [&](std::string_view piece) { return matcher.take(piece); }) &&
           matcher.complete();
}

}  // namespace

bool readChecked(const std::string& path, const std::function<bool(std::string_view)>& sink) {
    Result<WalkedPath, WriteError> walked = walkPath(path, Levels::check);
    if (!walked || !walked->existing || !walked->missing.empty()) return false;
    if (!S_ISREG(walked->existing->stx_mode)) return false;
    const UniqueFd fd(::openat(walked->directory.get(), walked->name.c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_ino != walked->existing->stx_ino) {
        return false;
    }
    std::array<char, 16384> chunk{};
    bool whole = false;
    // A regular file ends; the bound is only there so that no loop is open.
    for (off_t seen = 0; seen <= info.st_size;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        seen += got;
        if (!sink({chunk.data(), static_cast<std::size_t>(got)})) break;
    }
    wipeBytes(chunk.data(), chunk.size());
    return whole;
}

bool installedMatch(const std::string& keyPath, std::string_view key, const std::string& pemPath,
                    std::string_view pem) {
    Result<WalkedPath, WriteError> keyTarget = walkPath(keyPath, Levels::check);
    Result<WalkedPath, WriteError> pemTarget = walkPath(pemPath, Levels::check);
    if (!keyTarget || !pemTarget) return false;
    if (keyPath == pemPath || sameTarget(*keyTarget, *pemTarget)) {
        // As writeCertificates writes one file named twice.
        return matches(keyPath, {key, key.ends_with('\n') ? "" : "\n", pem});
    }
    return matches(keyPath, {key, "", ""}) && matches(pemPath, {pem, "", ""});
}

}  // namespace certpull
