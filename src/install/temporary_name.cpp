#include "install/temporary_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "util/unique_fd.h"

namespace certpull {

namespace {

constexpr std::string_view suffix = ".tmp";
constexpr std::size_t drawn = 12;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether every name in the directory was made by the run's user: it owns
// the directory, no one else may write there, and the sticky bit, which is
// for directories others share, is off.
bool onlyOwnNames(const struct stat& directory) {
    return directory.st_uid == ::geteuid() && (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (directory.st_mode & S_ISVTX) == 0;
}

// The directories this run has looked through already, by identity, each
// with the prefix it was looked through for.
std::set<std::tuple<dev_t, ino_t, std::string>>& cleaned() {
    static std::set<std::tuple<dev_t, ino_t, std::string>> seen;
    return seen;
}

}  // namespace

std::string drawTemporaryName(std::string_view prefix) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    unsigned char bytes[drawn] = {};
    // Without randomness a counter still differs; O_EXCL keeps it safe anyway.
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(++counter);
    }
    std::string name(prefix);
    for (unsigned char byte : bytes) name += alphabet[byte % (sizeof alphabet - 1)];
    return name.append(suffix);
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + drawn + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size(), drawn)) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool lockTemporary(int directory, const std::string& name, int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return true;
        errno = EEXIST;
        return false;
    }
    struct stat named {};
    struct stat opened {};
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(fd, &opened) != 0 || !sameFile(named, opened)) {
        errno = EEXIST;
        return false;
    }
    return true;
}

void removeStaleTemporaries(int directory, std::string_view prefix) {
    struct stat where {};
    if (::fstat(directory, &where) != 0) return;
    if (!cleaned().emplace(where.st_dev, where.st_ino, prefix).second) return;
    const bool anyOwner = onlyOwnNames(where);
    UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing.get()), ::closedir);
    if (!entries) return;
    listing.release();  // the listing owns it now
    while (const dirent* entry = ::readdir(entries.get())) {
        const char* name = entry->d_name;
        if (!isTemporaryName(name, prefix)) continue;
        // Only a regular file is opened: opening a device can have effects.
        struct stat named {};
        if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(named.st_mode) || (!anyOwner && named.st_uid != ::geteuid())) {
            continue;
        }
        const UniqueFd file(
            ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!file || ::fstat(file.get(), &opened) != 0 || !sameFile(opened, named)) continue;
        // A run that still has the name holds its lock; one that is gone
        // took its lock along.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Still this file: a name is drawn afresh with O_EXCL, never reused.
        if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(opened, named)) {
            continue;
        }
        ::unlinkat(directory, name, 0);
    }
}

}  // namespace certpull
