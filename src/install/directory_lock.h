#pragma once

#include <span>
#include <utility>
#include <vector>

#include "install/pending_file.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull {

// The locks of the directories some files go into, held from take() until
// the object goes away, so runs that install into one directory take turns.
class DirectoryLock {
  public:
    // Takes the lock of each directory the files go into, in one order for
    // every run, so two runs over the same two directories cannot wait on
    // each other. Gives up after a minute, or at once when a held signal is
    // waiting, as nothing has been written yet.
    // The error is "lock <what>: <reason>".
    static Result<DirectoryLock> take(std::span<const PendingFile* const> files);

  private:
    explicit DirectoryLock(std::vector<UniqueFd> locks) : locks_(std::move(locks)) {}

    std::vector<UniqueFd> locks_;  // closing them releases the locks
};

// The lock of the host (of the run's user, one for all of root's runs), held
// from take() until the object goes away: a run holds it while it puts a
// pair in place and while its reload commands run, so that no reload command
// reads another run's pair half replaced. It is always taken before any
// directory's lock and never while one is held, so runs cannot wait on each
// other. Waits as DirectoryLock::take waits; the error is "lock <lock
// file>: <reason>".
class HostLock {
  public:
    static Result<HostLock> take();

  private:
    explicit HostLock(UniqueFd lock) : lock_(std::move(lock)) {}

    UniqueFd lock_;  // closing it releases the lock; no child inherits it
};

}  // namespace certpull
