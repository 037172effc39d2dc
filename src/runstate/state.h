#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "install/durability.h"
#include "runstate/pair_digest.h"
#include "util/result.h"

namespace certpull {

// How an instance's last run ended.
enum class StateResult { never, renewed, unchanged, failed, notServed };

// The word a state and --list give a result: the run's own line's word.
std::string_view resultWord(StateResult result);

// What the runs of one instance remember: <state-dir>/<instance>.json.
struct InstanceState {
    std::int64_t lastRun = 0;  // unix seconds; 0 for never
    StateResult result = StateResult::never;
    std::int64_t lastSuccess = 0;  // of the last renewed or unchanged run; 0 for never
    // Material was installed but its commands, or its served check, did
    // not succeed: they run again even when nothing changed.
    bool reloadOwed = false;
    bool servedCheckOwed = false;
    // The pair installed, checked, reloaded and served when a run last
    // succeeded. Any other pair installed owes its commands and its check.
    std::optional<PairDigest> settled;
    std::string message;  // a failed or not-served run's cause

    bool operator==(const InstanceState&) const = default;
};

// Far above any time this program records: the last second of year 9999.
inline constexpr std::int64_t maxStateTime = 253402300799;
// A cause longer than this is cut to it (a byte that is not UTF-8 is
// written as three, so a reader takes up to four times as many).
inline constexpr std::size_t maxStateMessage = 4096;

// The state a file's text holds; nothing unless every field has its type
// and range, so that a file not this program's counts as no state.
std::optional<InstanceState> parseState(std::string_view text);

// The file's text for a state.
std::string stateText(const InstanceState& state);

// The state kept at path; a file that is missing, unreadable (see
// readChecked) or not this program's counts as none, as if never run.
InstanceState readState(const std::string& path);

// Replaces the file at path atomically (see replaceFile); its directory is
// made 0755 when missing. Unsynced where losing the record to a power cut
// loses nothing owed. The error is "op path: reason".
Status writeState(const std::string& path, const InstanceState& state,
                  Durability durability = Durability::synced);

}  // namespace certpull
