/*
 * Reads the client certificate and key that identify this program to the service, each reached
 * through the path walk so that no link another user could plant is followed. readWalked opens the
 * walked name relative to its checked directory and confirms it is a regular file. For the key
 * only, it also applies exposedKey's owner and mode check. It then reads the file in chunks,
 * capped at one megabyte. clientFromEnvironment takes the two paths from the environment and hands
 * them to readClientFiles. Every failure becomes one message led by clientUnreadable.
 */
#include "renewal/client_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "install/path_walk.h"
#include "util/secret.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

// Far above any real certificate chain or key.
constexpr off_t maxClientFileBytes = 1 << 20;

// The message is the prefix, then "operation path: reason", e.g. "open /etc/k: not a regular file"
// after the prefix.
std::string unreadable(const std::string& operation, const std::string& path,
                       std::string_view reason) {
    return std::string(clientUnreadable) + operation + " " + path + ": " + std::string(reason);
}

// Why a key file could be read or replaced by another user, or nothing.
std::optional<std::string> exposedKey(const struct stat& info) {
    // Only root's files and the effective user's own pass; any other owner could rewrite the key.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return "owned by uid " + std::to_string(info.st_uid) + ", not by root or uid " +
               std::to_string(::geteuid());
    }
    // Any permission bit for group or others fails the check, e.g. 0640 or 0601.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        // Prints the permission and special bits as four octal digits, e.g. 0644.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("mode ") + mode + " lets group or others read it";
    }
    return std::nullopt;
}

// The whole of a regular file reached through the walk, into text.
template <class Text>
Result<Text> readWalked(const std::string& path, bool secret) {
    // Levels::check only inspects the path, so reading never creates a missing directory.
    Result<WalkedPath, WriteError> walked = walkPath(path, Levels::check);
    if (!walked) return fail(std::string(clientUnreadable) + walked.error().reason);
    // An absent final name, or an absent directory on the way, is reported as ENOENT, as a plain
    // open would report it.
    if (!walked->existing || !walked->missing.empty()) {
        return fail(unreadable("open", path, errnoText(ENOENT)));
    }
    // O_NOFOLLOW refuses a symlink as the last name, O_NONBLOCK keeps a FIFO from stalling the
    // open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const UniqueFd fd(::openat(walked->directory.get(), walked->name.c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(unreadable("open", path, errnoText(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(unreadable("stat", path, errnoText(errno)));
    // Checked on the open descriptor, so the file inspected is the file read.
    if (!S_ISREG(info.st_mode)) return fail(unreadable("open", path, "not a regular file"));
    if (secret) {
        if (auto exposed = exposedKey(info)) return fail(unreadable("open", path, *exposed));
    }
    // fstat's size rejects an oversized file before any read, and lets reserve allocate the file's
    // size once.
    if (info.st_size > maxClientFileBytes) return fail(unreadable("read", path, "too long"));
    Text text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 8192> chunk{};
    // A regular file ends; the bound only keeps the loop closed.
    for (off_t seen = 0; seen <= maxClientFileBytes;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        // An interrupted read is retried and counts nothing.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The chunk may hold key bytes, so it is wiped on this exit as on the normal one.
            wipeBytes(chunk.data(), chunk.size());
            return fail(unreadable("read", path, errnoText(errno)));
        }
        if (got == 0) break;
        seen += got;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    wipeBytes(chunk.data(), chunk.size());
    // Catches a file that grew past the cap between fstat and the reads.
    if (static_cast<off_t>(text.size()) > maxClientFileBytes) {
        return fail(unreadable("read", path, "too long"));
    }
    return text;
}

}  // namespace

// The certificate is read first, so its faults are reported before the key is looked at; only the
// key goes into SecretText.
ClientSetting readClientFiles(const std::string& certificatePath, const std::string& keyPath) {
    auto certificate = readWalked<std::string>(certificatePath, false);
    if (!certificate) return fail(std::move(certificate.error()));
    auto key = readWalked<SecretText>(keyPath, true);
    if (!key) return fail(std::move(key.error()));
    return ClientIdentity{std::move(*certificate), std::move(*key), certificatePath, keyPath};
}

ClientSetting clientFromEnvironment() {
    const std::string certificate = environmentText(clientCertVariable);
    const std::string key = environmentText(clientKeyVariable);
    // Neither variable set means no client identity rather than a fault.
    if (certificate.empty() && key.empty()) return std::nullopt;
    if (certificate.empty() || key.empty()) {
        // Names the variable that is set and the one that is empty; e.g. with only the key set the
        // tail is "CERTPULL_CLIENT_KEY is set but CERTPULL_CLIENT_CERT is not".
        const char* given = certificate.empty() ? clientKeyVariable : clientCertVariable;
        const char* missing = certificate.empty() ? clientCertVariable : clientKeyVariable;
        return fail(std::string(clientUnreadable) + given + " is set but " + missing + " is not");
    }
    return readClientFiles(certificate, key);
}

}  // namespace certpull
