/*
 * Chooses what one instance's run does once the reply is in, and what state it records afterwards.
 * settled and settledByOlderRelease decide whether the reply's pair counts as already reloaded and
 * checked; decide turns that, the config and the request into install, commands and check. next
 * derives the record from the prior state and how the run ended, and durabilityOf says whether
 * that record must be synced.
 */
#include "runner/decision.h"

#include <string>
#include <utility>

#include "texts/runner_messages.h"

namespace certpull::runner {

bool settled(const Material& material, const InstanceState& prior) {
    // An absent digest on either side is never settled.
    return material.digest && prior.settled && *material.digest == *prior.settled;
}

bool settledByOlderRelease(const Material& material, const InstanceState& prior) {
    const bool succeeded =
        prior.result == StateResult::renewed || prior.result == StateResult::unchanged;
    return !prior.settled && succeeded && !prior.reloadOwed && !prior.servedCheckOwed &&
           material.sameAsInstalled && material.installedChanged &&
           *material.installedChanged <= prior.lastSuccess;
}

bool checkedBefore(const Material& material, const InstanceState& prior) {
    return material.sameAsInstalled && settled(material, prior);
}

Decision decide(const Material& material, const InstanceConfig& config, const RunRequest& request,
                const InstanceState& prior) {
    Decision decision;
    // An unsettled pair makes the commands and check run even when nothing is installed.
    const bool unsettled = !settled(material, prior) && !settledByOlderRelease(material, prior);
    decision.install = !material.sameAsInstalled || request.force || config.reloadAlways;
    decision.commands = !config.cmd.empty() && (decision.install || prior.reloadOwed || unsettled);
    // With --force on identical bytes, install is true, so commands run when cmd is set and the
    // check runs when checkAddress is set.
    decision.check = !config.checkAddress.empty() &&
                     (decision.install || decision.commands || prior.servedCheckOwed || unsettled);
    return decision;
}

InstanceState next(const InstanceState& prior, const Happened& happened,
                   const InstanceConfig& config, const Material& material) {
    // Copied so that anything not assigned below, such as lastSuccess and settled on a failure,
    // carries over.
    InstanceState state = prior;
    state.lastRun = happened.now;
    state.message.clear();
    const bool hasCommands = !config.cmd.empty();
    const bool hasCheck = !config.checkAddress.empty();
    switch (happened.ending) {
        case Ending::renewed:
        case Ending::unchanged:
            state.result =
                happened.ending == Ending::renewed ? StateResult::renewed : StateResult::unchanged;
            state.lastSuccess = happened.now;
            state.reloadOwed = state.servedCheckOwed = false;
            // May record no digest, which the next run then reads as unsettled.
            state.settled = material.digest;
            return state;
        case Ending::notServed:
            state.result = StateResult::notServed;
            state.reloadOwed = hasCommands;
            state.servedCheckOwed = true;
            break;
        case Ending::installing:
            // Killed from here on, the run failed and owes what it installed.
            state.result = StateResult::failed;
            state.reloadOwed = hasCommands;
            state.servedCheckOwed = hasCheck;
            // Returns before the message line, so the record holds cutShort rather than the run's
            // message.
            state.message = texts::cutShort;
            return state;
        case Ending::failedAtCommands:
            state.result = StateResult::failed;
            state.reloadOwed = true;
            state.servedCheckOwed = hasCheck;
            break;
        // Leaves the owed flags and the settled pair as the prior state had them.
        case Ending::failed: state.result = StateResult::failed; break;
    }
    state.message = happened.message.substr(0, maxStateMessage);
    return state;
}

Durability durabilityOf(const InstanceState& prior, const InstanceState& recorded,
                        const Material& material) {
    const bool newDebt = (recorded.reloadOwed && !prior.reloadOwed) ||
                         (recorded.servedCheckOwed && !prior.servedCheckOwed);
    // Since a failure keeps prior.settled, this syncs only when the run reinstalls the very pair
    // already settled.
    return newDebt && settled(material, recorded) ? Durability::synced : Durability::unsynced;
}

}  // namespace certpull::runner
