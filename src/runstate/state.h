#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace certpull {

// What the runs of one instance remember: <state-dir>/<instance>.json.
struct InstanceState {
    std::int64_t lastRun = 0;      // unix seconds; 0 for never
    std::string result;            // "renewed", "unchanged", "failed", "not served"; "" for never
    std::int64_t lastSuccess = 0;  // of the last renewed or unchanged run; 0 for never
    // Material was installed but its commands, or its served check, did
    // not succeed: they run again even when nothing changed.
    bool reloadOwed = false;
    bool servedCheckOwed = false;
};

// The state kept at path; a file that is missing, unreadable (see
// readChecked) or not this program's JSON counts as none.
InstanceState readState(const std::string& path);

// Replaces the file at path atomically (see replaceFile); its directory is
// made 0755 when missing. The error is "op path: reason".
Status writeState(const std::string& path, const InstanceState& state);

}  // namespace certpull
