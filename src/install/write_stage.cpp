#include "install/write_stage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "install/directory.h"
#include "install/pending_file.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull {

Result<PendingFile> stageFile(const std::string& path, std::string_view content, mode_t perm) {
    if (Status made = createDirectory(directoryOf(path)); !made) return fail(made.error());
    return PendingFile::prepare(path, content, perm);
}

namespace {

constexpr mode_t kKeyMode = 0600;
constexpr mode_t kPemMode = 0666;

// Holds an exclusive lock on a directory while one run swaps its pair in, so
// two runs installing the same pair at once cannot interleave their renames.
// Locking is best effort: a directory that cannot be opened is not locked.
UniqueFd lockDirectory(const std::string& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return fd;  // closing it releases the lock
}

}  // namespace

Status writeCertificates(const std::string& keyPath, std::string_view key,
                         const std::string& pemPath, std::string_view pem) {
    // Both files are made ready before either target changes, so a failure
    // up to here leaves the old pair as it was, with no temporary file.
    Result<PendingFile> keyFile = stageFile(keyPath, key, kKeyMode);
    if (!keyFile) return fail(keyFile.error());
    Result<PendingFile> pemFile = stageFile(pemPath, pem, kPemMode);
    if (!pemFile) return fail(pemFile.error());

    const UniqueFd lock = lockDirectory(directoryOf(keyPath));
    const std::array<std::reference_wrapper<PendingFile>, 2> files{*keyFile, *pemFile};
    // In-place writes are the steps that can still fail half way (a full disk,
    // a device), so they go before the renames, which hardly fail at all.
    for (PendingFile& file : files) {
        if (!file.inPlace()) continue;
        if (Status done = file.commit(); !done) return done;
    }
    for (PendingFile& file : files) {
        if (file.inPlace()) continue;
        if (Status done = file.commit(); !done) return done;
    }
    // Only once both are in place, so a sync failure cannot split the pair.
    for (const PendingFile& file : files) {
        if (Status synced = file.syncDirectory(); !synced) return synced;
    }
    return {};
}

}  // namespace certpull
