#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "install/durability.h"
#include "runner/command_line.h"
#include "runstate/pair_digest.h"
#include "runstate/state.h"

namespace certpull::runner {

// The reply's pair against what the targets hold.
struct Material {
    bool sameAsInstalled = false;
    std::optional<PairDigest> digest;  // of the reply's pair as installed
    // When the targets' files last changed (unix seconds), as they are now.
    std::optional<std::int64_t> installedChanged;
};

// What one instance's run does once the reply is in.
struct Decision {
    bool install = false;   // the pair is written to the targets
    bool commands = false;  // cmd runs
    bool check = false;     // the served check runs
    bool acts() const { return install || commands || check; }
};

// The pair whose run last succeeded is this one.
bool settled(const Material& material, const InstanceState& prior);

// A state of a release that recorded no settled pair, taken as settled on
// the pair in place: its last run succeeded with nothing owed, and neither
// file changed after that run began.
bool settledByOlderRelease(const Material& material, const InstanceState& prior);

// Whether the reply's material checks may be skipped: the targets hold these
// very bytes and the last success recorded them, checks passed. The checks
// are a function of the bytes, so they would pass again.
bool checkedBefore(const Material& material, const InstanceState& prior);

// Installs what differs (or everything, with --force or reload=always). Runs
// the commands for what it installs and for any other pair than the one last
// reloaded with success: a lost record or a kill repeats work, never loses
// it. Checks what it reloaded, and what is owed a check.
Decision decide(const Material& material, const InstanceConfig& config, const RunRequest& request,
                const InstanceState& prior);

// How a run of one instance ended, as far as the state cares.
enum class Ending {
    // Before the targets changed (the request, the checks, the write), or
    // later without a verdict on the commands: what was owed stays owed, and
    // the settled pair tells the rest.
    failed,
    installing,        // recorded before the targets change, in case the run is cut short
    failedAtCommands,  // installed (or owed), but cmd failed
    notServed,         // reloaded, but the server presents something else
    renewed,
    unchanged,
};

struct Happened {
    Ending ending = Ending::unchanged;
    std::int64_t now = 0;  // the run's start
    std::string message;   // a failed or not-served run's cause
};

// The state to record after what happened, from the one the run began with.
InstanceState next(const InstanceState& prior, const Happened& happened,
                   const InstanceConfig& config, const Material& material);

// Synced only where the record is the one durable trace of work owed: it
// owes commands or a check that the prior record did not, for the very pair
// it settled last (--force, reload=always). Any other debt is carried by the
// synced targets themselves, whose pair differs from the settled one; a lost
// record, or one a power cut left unreadable (read as never run), then
// repeats work at worst. So a run that changed nothing, and the records of a
// renewal, need no sync.
Durability durabilityOf(const InstanceState& prior, const InstanceState& recorded,
                        const Material& material);

}  // namespace certpull::runner
