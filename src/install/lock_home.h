#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull {

// Opens the lock home of the run's user, made if missing, and keeps it for
// the run: a run that could never take a lock fails before it asks for
// anything. The error is "lock <what>: <reason>".
Status checkLockHome();

// Takes the flock of the file `name` in the lock home, made if missing,
// waiting at most a minute for another run that holds it, or giving up at
// once when a held signal is waiting. A failure of the wait names `what`,
// else the lock file. The error is "lock <what>: <reason>".
Result<UniqueFd> takeLock(const std::string& name, std::optional<std::string> what = std::nullopt);

// Removes the lock files in the lock home that `removable` names and no run
// holds, so that locks of directories long gone do not pile up; at most a
// few hundred are looked at, once per run.
void removeIdleLocks(bool (*removable)(std::string_view name));

}  // namespace certpull
