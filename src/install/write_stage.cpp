#include "install/write_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "install/directory_lock.h"
#include "install/held_signals.h"
#include "install/lock_home.h"
#include "install/path_walk.h"
#include "install/pending_file.h"
#include "texts/messages.h"
#include "util/result.h"
#include "util/secret.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {

Result<PendingFile, WriteError> prepareFile(const std::string& path, std::string_view content,
                                            mode_t perm, const FilePolicy& policy) {
    Result<WalkedPath, WriteError> target = walkPath(path, Levels::create, policy.owners);
    if (!target) return std::unexpected(std::move(target.error()));
    return PendingFile::prepare(path, std::move(*target), content, perm, policy);
}

std::string writeMessage(const WriteError& error) {
    if (!error.directory) return std::string(messages::writePrefix) + error.reason;
    return std::string(messages::mkdirPrefixOpening) + *error.directory +
           std::string(messages::mkdirPrefixClosing) + error.reason;
}

namespace {

// The modes a new file is asked for; the umask, and always group's and
// others' write, are taken away from them (a certificate is 0644 at most).
constexpr mode_t keyMode = 0600;
constexpr mode_t pemMode = 0666;

// Puts files in place as one change, under the lock of their directories
// unless `lockDirectories` is off, once their directories have lost what
// killed runs left there: in-place writes first, as they are the steps that
// can still fail half way (their space is reserved, but a device may
// refuse), then the renames, which hardly fail at all, then the syncs, so
// that a sync failure cannot split the pair.
template <std::size_t n>
Status install(const std::array<std::reference_wrapper<PendingFile>, n>& files,
               bool lockDirectories = true) {
    std::array<const PendingFile*, n> pointers{};
    for (std::size_t i = 0; i < n; ++i) pointers[i] = &files[i].get();
    std::optional<DirectoryLock> lock;
    if (lockDirectories) {
        Result<DirectoryLock> taken = DirectoryLock::take(pointers);
        if (!taken) return fail(std::move(taken.error()));
        lock.emplace(std::move(*taken));
    }
    for (const PendingFile& file : files) file.removeStaleTemporaries();
    for (PendingFile& file : files) {
        if (!file.inPlace()) continue;
        if (Status done = file.commit(); !done) return done;
    }
    for (PendingFile& file : files) {
        if (file.inPlace()) continue;
        if (Status done = file.commit(); !done) return done;
    }
    // One sync of a directory makes every name put there durable.
    std::array<std::pair<dev_t, ino_t>, n> synced{};
    std::size_t count = 0;
    for (const PendingFile& file : files) {
        if (!file.placedByName()) continue;
        struct stat info {};
        const bool known = ::fstat(file.directory(), &info) == 0;
        const std::pair identity(info.st_dev, info.st_ino);
        if (known &&
            std::find(synced.begin(), synced.begin() + count, identity) != synced.begin() + count) {
            continue;
        }
        if (Status done = file.syncDirectory(); !done) return done;
        if (known) synced[count++] = identity;
    }
    return {};
}

// Prepares the file where a checked walk of `path` led; only missing levels
// make it walk again, making them.
Result<PendingFile, WriteError> prepareChecked(const std::string& path, WalkedPath target,
                                               std::string_view content, mode_t perm) {
    if (!target.missing.empty()) return prepareFile(path, content, perm);
    return PendingFile::prepare(path, std::move(target), content, perm);
}

// Puts the pair where the checked walks of both paths led.
Result<void, WriteError> writePair(const std::string& keyPath, std::string_view key,
                                   WalkedPath keyTarget, const std::string& pemPath,
                                   std::string_view pem, WalkedPath pemTarget) {
    // One file named twice (the same text, the same file through links or
    // hard links, one name still to be made) gets both texts once, the way
    // servers that load key and certificate from one file read them; written
    // twice, the certificate would replace the key.
    if (keyPath == pemPath || sameTarget(keyTarget, pemTarget)) {
        SecretText combined;  // the key: wiped when it goes
        for (const std::string_view part : combinedLayout(key, pem)) combined += part;
        Result<PendingFile, WriteError> file =
            prepareChecked(keyPath, std::move(keyTarget), combined, keyMode);
        if (!file) return std::unexpected(std::move(file.error()));
        return install(std::array{std::ref(*file)});
    }
    // Both files are made ready, in-place ones opened with their space
    // reserved, before either target changes, so a failure up to here leaves
    // the old pair as it was, with no temporary file.
    Result<PendingFile, WriteError> keyFile =
        prepareChecked(keyPath, std::move(keyTarget), key, keyMode);
    if (!keyFile) return std::unexpected(std::move(keyFile.error()));
    Result<PendingFile, WriteError> pemFile =
        prepareChecked(pemPath, std::move(pemTarget), pem, pemMode);
    if (!pemFile) return std::unexpected(std::move(pemFile.error()));
    return install(std::array{std::ref(*keyFile), std::ref(*pemFile)});
}

}  // namespace

Status readyToInstall() {
    try {
        if (Status lockable = checkLockHome(); !lockable) {
            return fail(writeMessage(WriteError(std::move(lockable.error()))));
        }
        return {};
    } catch (const std::bad_alloc&) {
        return fail(std::string(messages::writePrefix) + errnoText(ENOMEM));
    }
}

Result<HostLock> lockHostToInstall() {
    try {
        Result<HostLock> lock = HostLock::take();
        if (!lock) return fail(writeMessage(WriteError(std::move(lock.error()))));
        return lock;
    } catch (const std::bad_alloc&) {
        return fail(std::string(messages::writePrefix) + errnoText(ENOMEM));
    }
}

std::array<std::string_view, 3> combinedLayout(std::string_view key, std::string_view pem) {
    return {key, key.ends_with('\n') ? "" : "\n", pem};
}

Status writeCertificates(const std::string& keyPath, std::string_view key,
                         const std::string& pemPath, std::string_view pem) {
    try {
        // Both paths are walked before anything is made or written, so that
        // one another user could redirect stops the run with neither touched.
        // Nothing has changed yet, so a stop signal still acts at once, even
        // on a walk that a mount holds.
        Result<WalkedPath, WriteError> keyTarget = walkPath(keyPath, Levels::check);
        if (!keyTarget) return fail(writeMessage(keyTarget.error()));
        Result<WalkedPath, WriteError> pemTarget = walkPath(pemPath, Levels::check);
        if (!pemTarget) return fail(writeMessage(pemTarget.error()));
        // Declared before the files so that it acts last, once every
        // temporary file is gone.
        const HeldSignals held;
        // The one place the stage's prefix is added.
        Result<void, WriteError> written =
            writePair(keyPath, key, std::move(*keyTarget), pemPath, pem, std::move(*pemTarget));
        if (!written) return fail(writeMessage(written.error()));
        return {};
    } catch (const std::bad_alloc&) {
        // Every file object has been undone by now, and with it the memory
        // the copies took, so the message itself has room again.
        return fail(std::string(messages::writePrefix) + errnoText(ENOMEM));
    }
}

void removeStaleTemporaries(const std::string& keyPath, const std::string& pemPath) {
    for (const std::string* path : {&keyPath, &pemPath}) {
        Result<WalkedPath, WriteError> target = walkPath(*path, Levels::check);
        if (target && target->missing.empty()) removeStaleTemporaries(target->directory.get());
    }
}

Status replaceFile(const std::string& path, std::string_view content, mode_t perm,
                   const FilePolicy& policy) {
    try {
        Result<PendingFile, WriteError> file = prepareFile(path, content, perm, policy);
        if (!file) return fail(std::move(file.error().reason));
        return install(std::array{std::ref(*file)}, policy.lockDirectory);
    } catch (const std::bad_alloc&) {
        return fail(errnoText(ENOMEM));
    }
}

}  // namespace certpull
