#pragma once

#include <span>
#include <vector>

#include "install/pending_file.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull {

// Opens the lock home of the run's user, made if missing, and keeps it for
// the run: a run that could never take a lock fails before it asks for
// anything. The error is "lock <what>: <reason>".
Status checkLockHome();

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

}  // namespace certpull
