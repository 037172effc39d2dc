#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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
// temporary file behind. A new key gets 0600 and a new certificate 0644, both
// reduced by the umask (never writable by group or others); existing files keep their owner and
// mode. Both paths are walked first (see walkPath), so a path another user could redirect fails the
// run before any directory is made or file written.
//
// When both paths name one file (the same text, the same file through links
// or hard links), that file is written once: the key, a newline unless the
// key ends in one, then the certificate; a new one gets the key's mode.
Status writeCertificates(const std::string& keyPath, std::string_view key,
                         const std::string& pemPath, std::string_view pem);

// Replaces one file of the program's own (state, metrics) the way a target
// is replaced: walked under the same rules, its levels made, made ready
// beside it and put in place under the directory's lock. The error is "op
// path: reason", without a prefix.
Status replaceFile(const std::string& path, std::string_view content, mode_t perm,
                   Durability durability = Durability::synced);

// Walks `path`, making its missing levels, then makes the new content ready
// beside the target without touching the target yet. The error is without
// the prefix, which writeMessage adds.
Result<PendingFile, WriteError> prepareFile(const std::string& path, std::string_view content,
                                            mode_t perm,
                                            Durability durability = Durability::synced);

// The full message of a failure of the files: the prefix of a level that
// could not be made, naming its directory, or the write's, then the reason.
std::string writeMessage(const WriteError& error);

}  // namespace certpull
