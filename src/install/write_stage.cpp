#include "install/write_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "install/directory.h"
#include "install/directory_lock.h"
#include "install/held_signals.h"
#include "install/pending_file.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {

Result<PendingFile> stageFile(const std::string& path, std::string_view content, mode_t perm) {
    if (Status made = createDirectory(directoryOf(path)); !made) return fail(made.error());
    return PendingFile::prepare(path, content, perm);
}

namespace {

constexpr mode_t kKeyMode = 0600;
constexpr mode_t kPemMode = 0666;

namespace fs = std::filesystem;

// Where a path ends up once its links are followed: the final link's target,
// its existing directories resolved, the rest normalised as written.
fs::path finalName(const std::string& path) {
    std::error_code error;
    fs::path current = path;
    for (int links = 0; links < maxLinks && fs::is_symlink(fs::symlink_status(current, error));
         ++links) {
        const fs::path target = fs::read_symlink(current, error);
        if (error) break;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    fs::path resolved = fs::weakly_canonical(current, error);
    return error ? current.lexically_normal() : resolved;
}

// Whether the two paths name one file: the same text, one existing file
// (through links, or through two hard links), or one name still to be made.
bool sameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat first {};
    struct stat second {};
    const bool firstExists = ::stat(a.c_str(), &first) == 0;
    const bool secondExists = ::stat(b.c_str(), &second) == 0;
    if (firstExists && secondExists) {
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }
    return !firstExists && !secondExists && finalName(a) == finalName(b);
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
    Result<DirectoryLock> lock = DirectoryLock::take(pointers);
    if (!lock) return fail(lock.error());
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

Status writePair(const std::string& keyPath, std::string_view key, const std::string& pemPath,
                 std::string_view pem) {
    // One file named twice gets both texts once, the way servers that load
    // key and certificate from one file read them; written twice, the
    // certificate would replace the key.
    if (sameFile(keyPath, pemPath)) {
        std::string combined(key);
        if (!combined.ends_with('\n')) combined += '\n';
        combined += pem;
        Result<PendingFile> file = stageFile(keyPath, combined, kKeyMode);
        if (!file) return fail(file.error());
        return install(std::array{std::ref(*file)});
    }
    // Both files are made ready, in-place ones opened with their space
    // reserved, before either target changes, so a failure up to here leaves
    // the old pair as it was, with no temporary file.
    Result<PendingFile> keyFile = stageFile(keyPath, key, kKeyMode);
    if (!keyFile) return fail(keyFile.error());
    Result<PendingFile> pemFile = stageFile(pemPath, pem, kPemMode);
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
