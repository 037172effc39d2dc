#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull {

// As many links as the kernel follows in one lookup.
inline constexpr int maxLinks = 40;

// Why a file could not be made ready or put in place: "op path: reason",
// and, for a level of the path that could not be made or passed ("mkdir
// <level>: <reason>"), the directory the target needed, which the write
// stage's message names in its prefix. The directory is a value only the
// walk has at hand, so it travels beside the reason rather than in it.
struct WriteError {
    // Implicit: a reason alone is a write's, as every one below the walk is.
    WriteError(std::string why) : reason(std::move(why)) {}
    WriteError(std::string why, std::string making)
        : reason(std::move(why)), directory(std::move(making)) {}

    std::string reason;
    std::optional<std::string> directory;  // set for a level only
};

// Whether a walk makes the levels of the path that are missing.
enum class Levels { check, create };

// Whose directories a walk passes. `trusted`: root's and the effective user's
// only. `anyDirectory`: any user's as well, for a file that holds nothing
// secret and is written only through its directory's descriptor (see
// writeMetrics), so that a directory's owner can at most steer it into a
// directory of their own. Links and the rule on group and others hold either way.
enum class Owners { trusted, anyDirectory };

// Where a target path leads: the real directory that holds the target, every
// link followed, and the target's name in it.
struct WalkedPath {
    UniqueFd directory;         // read-only descriptor of the real directory
    std::string directoryText;  // its path as reached, for messages
    dev_t device = 0;           // the directory's identity
    ino_t inode = 0;
    bool sticky = false;                   // it has the sticky bit
    std::string name;                      // the target's name in it
    std::optional<struct statx> existing;  // absent for a file still to be made
    // Levels of the path still to be made below `directory` (a check only),
    // then the rest of the path as written, ".." kept: the kernel resolves it
    // only once the level before it exists.
    std::vector<std::string> missing;
};

// Walks `path` one name at a time from the root (a relative path from the
// working directory, whose own path is walked first), through descriptors
// only, following links itself. Nothing another user could redirect is
// passed: every directory reached must belong to root or to the effective
// user and must not be writable by group or others unless it is sticky;
// every link followed must belong to root or to that user; in a sticky
// directory the target must belong to one of them too, and neither it nor a
// link followed there may have a second hard link where hard links are not
// protected. The target and its directory must be neither immutable nor
// append-only. ".." is the parent of the real directory reached so far, as
// for the kernel. Where a directory or the target is another mount, that
// mount is judged from the mount table (see untrustedMountOf) before its file
// system is asked anything, so a user's FUSE daemon that never answers holds
// no walk.
//
// Missing levels of the path as written are made (0755 less the umask) with
// Levels::create, or listed in `missing` with Levels::check; a missing level
// inside a link's target is an error: "mkdir <level>: <reason>" with the
// directory for a level, else "open <path>: <cause>".
//
// With Owners::anyDirectory a directory may belong to any user.
Result<WalkedPath, WriteError> walkPath(const std::string& path, Levels levels,
                                        Owners owners = Owners::trusted);

// Walks the directory `path` names as walkPath walks a target's directory:
// the same rules, levels made or listed alike, links followed to the end.
// `name` is empty; `directory` is the directory itself unless levels are
// still to be made below it. Targets that share a directory can share its walk.
Result<WalkedPath, WriteError> walkDirectory(const std::string& path, Levels levels,
                                             Owners owners = Owners::trusted);

// An existing file opened for reading where a walk led, and the real
// directory that holds it.
struct OpenedFile {
    UniqueFd directory;
    std::string directoryText;  // as reached, for messages
    UniqueFd file;
};

// Opens for reading the existing file a walk of `path` leads to
// (Levels::check, Owners::trusted: every directory on the way and every link
// followed passes the owner rules): by its name under the walked directory's
// descriptor, never through a link, without waiting for a FIFO's writer or
// taking a terminal. The error is "open <path>: <cause>".
Result<OpenedFile, std::string> openToRead(const std::string& path);

// Whether two walks lead to one file: the same existing file, or the same
// name still to be made in the same place.
bool sameTarget(const WalkedPath& a, const WalkedPath& b);

}  // namespace certpull
