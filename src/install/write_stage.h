#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

#include "install/directory_lock.h"
#include "install/path_walk.h"
#include "install/pending_file.h"
#include "util/result.h"

namespace certpull {

// Installs the key and the certificate at their paths as one pair.
// The error is the full message the outcome line shows.
//
// Both files are made ready (directories created, content written and synced beside each
// target), the key first; only then do the targets change, the key first.
// A failure before that point leaves both old files as they were and no
// temporary file behind. A new key is asked for as 0600 and a new
// certificate as 0666, both reduced by the umask and never writable by group
// or others, so the certificate is 0644 at most; existing files keep their
// owner and mode. Both paths are walked first (see walkPath), so a path another user could redirect
// fails the run before any directory is made or file written.
//
// When both paths name one file (the same text, the same file through links
// or hard links), that file is written once: the key, a newline unless the
// key ends in one, then the certificate; a new one gets the key's mode.
Status writeCertificates(const std::string& keyPath, std::string_view key,
                         const std::string& pemPath, std::string_view pem);

// Whether this run could take the locks it installs under (see
// checkLockHome), asked before anything is requested, so that a run that
// could never install fails at once. The error is the full message.
Status readyToInstall();

// The host's lock (see HostLock), taken before a pair is written and held
// until the reload commands that read it have ended. The error is the full
// message.
Result<HostLock> lockHostToInstall();

// What one file named by both paths holds, in order: the key, a newline
// unless the key ends in one, the certificate.
std::array<std::string_view, 3> combinedLayout(std::string_view key, std::string_view pem);

// Removes the temporary files killed runs left in the directories the two
// paths lead to (see removeStaleTemporaries), for a run that finds its
// targets as they should be and so installs nothing. A path that cannot be
// walked safely is left alone.
void removeStaleTemporaries(const std::string& keyPath, const std::string& pemPath);

// Replaces one file of the program's own (state, metrics) the way a target
// is replaced: walked, its levels made, made ready beside it and put in
// place, under `policy`. The error is "op path: reason", without a prefix.
Status replaceFile(const std::string& path, std::string_view content, mode_t perm,
                   const FilePolicy& policy = {});

// Walks `path`, making its missing levels, then makes the new content ready
// beside the target without touching the target yet. The error is without
// the prefix, which writeMessage adds.
Result<PendingFile, WriteError> prepareFile(const std::string& path, std::string_view content,
                                            mode_t perm, const FilePolicy& policy = {});

// The full message of a failure of the files: the prefix of a level that
// could not be made, naming its directory, or the write's, then the reason.
std::string writeMessage(const WriteError& error);

}  // namespace certpull
