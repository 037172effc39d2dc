/*
 * Tests the runner's per-instance decision steps. decide takes the material (whether the targets
 * already hold the reply's bytes, the reply's pair digest, and when the files last changed), the
 * configuration, the request and the prior state, and chooses whether to install, run the commands
 * and run the served check. checkedBefore tells when the material checks may be skipped, next
 * builds the state a run's ending leaves, and durabilityOf tells whether that record must be
 * synced. PairDigest values compare the pair a state settled with the pair in place.
 */
#include "runner/decision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "texts/runner_messages.h"

namespace certpull::runner {
namespace {

// Two distinct pair digests: reply is the service's pair, older a pair settled before it; both of
// calls must succeed for the dereference to hold.
const PairDigest reply = *PairDigest::of("key", "pem");
const PairDigest older = *PairDigest::of("old key", "old pem");

// An instance whose commands and served check are present only when asked; reloadAlways makes
// install, commands and check all happen even with nothing new.
InstanceConfig configWith(bool cmd, bool check, bool reloadAlways = false) {
    InstanceConfig config;
    config.domain = "d";
    config.key = "/k";
    config.pem = "/p";
    if (cmd) config.cmd = "reload";
    if (check) config.checkAddress = "127.0.0.1:443";
    config.reloadAlways = reloadAlways;
    return config;
}

// A prior state of one successful run at time 100 that settled the given pair, with the given work
// still owed.
InstanceState priorWith(std::optional<PairDigest> settled, bool reloadOwed = false,
                        bool checkOwed = false) {
    InstanceState state;
    state.lastRun = state.lastSuccess = 100;
    state.result = StateResult::unchanged;
    state.settled = settled;
    state.reloadOwed = reloadOwed;
    state.servedCheckOwed = checkOwed;
    return state;
}

TEST(Decide, InstallsWhatDiffersAndOwesWhatWasNotSettled) {
    struct Case {
        const char* name;
        bool same;
        InstanceConfig config;
        bool force;
        InstanceState prior;
        bool install, commands, check;
    };
    // Install happens only when the bytes differ, with --force or with reloadAlways; commands and
    // check follow an install or a debt, each only if configured, so a check owed with no address
    // runs nothing, while a reload owed runs the check too.
    const Case cases[] = {
        {"nothing new, all settled", true, configWith(true, true), false, priorWith(reply), false,
         false, false},
        {"new material", false, configWith(true, true), false, priorWith(older), true, true, true},
        {"new material, no cmd nor check", false, configWith(false, false), false, priorWith(older),
         true, false, false},
        {"--force", true, configWith(true, false), true, priorWith(reply), true, true, false},
        {"reload=always", true, configWith(true, true, true), false, priorWith(reply), true, true,
         true},
        {"a reload owed", true, configWith(true, true), false, priorWith(reply, true), false, true,
         true},
        {"a check owed", true, configWith(true, true), false, priorWith(reply, false, true), false,
         false, true},
        {"a check owed, none configured", true, configWith(true, false), false,
         priorWith(reply, false, true), false, false, false},
        // The record of a failed reload was lost: another pair is installed
        // than the one last settled.
        {"installed pair not the settled one", true, configWith(true, true), false,
         priorWith(older), false, true, true},
        {"never run, pair in place", true, configWith(true, false), false, InstanceState{}, false,
         true, false},
        {"never run, nothing to run", true, configWith(false, false), false, InstanceState{}, false,
         false, false},
        {"a state from before the settled pair", true, configWith(false, true), false,
         priorWith(std::nullopt), false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRequest request;
        request.force = c.force;
        // Only force differs from a default RunRequest, and the files' change time is left
        // unknown.
        const Decision decision = decide({c.same, reply, std::nullopt}, c.config, request, c.prior);
        EXPECT_EQ(decision.install, c.install);
        EXPECT_EQ(decision.commands, c.commands);
        EXPECT_EQ(decision.check, c.check);
        // acts() is true exactly when any of the three is chosen.
        EXPECT_EQ(decision.acts(), c.install || c.commands || c.check);
    }
}

// A state an older release wrote records no settled pair: the pair in place
// is taken as settled when that release's last run finished with nothing
// owed and neither file changed after it began (lastSuccess 100). Anything
// else still owes the commands and the check.
TEST(Decide, AnOlderReleasesStateSettlesOnlyWhatItFinished) {
    // Failed and notServed results get lastSuccess 50, earlier than the run at 100.
    const auto prior = [](StateResult result, bool reloadOwed = false, bool checkOwed = false) {
        InstanceState state = priorWith(std::nullopt, reloadOwed, checkOwed);
        state.result = result;
        if (result == StateResult::failed || result == StateResult::notServed) {
            state.lastSuccess = 50;
        }
        return state;
    };
    struct Case {
        const char* name;
        bool same;
        std::optional<std::int64_t> changed;
        InstanceState prior;
        bool install, commands, check;
    };
    // With changed at 100, equal to lastSuccess, the files are those of that run and the pair
    // counts as settled; at 101 they changed after it, so commands and check are owed. A failed or
    // notServed result, anything owed, unknown times or no run at all keep the debt whatever the
    // times, and a recorded settled pair outweighs the times.
    const Case cases[] = {
        {"renewed, files of that run", true, 100, prior(StateResult::renewed), false, false, false},
        {"unchanged, files older", true, 90, prior(StateResult::unchanged), false, false, false},
        {"a file changed since", true, 101, prior(StateResult::renewed), false, true, true},
        {"file times unknown", true, std::nullopt, prior(StateResult::unchanged), false, true,
         true},
        {"a reload owed", true, 90, prior(StateResult::unchanged, true), false, true, true},
        {"a check owed", true, 90, prior(StateResult::unchanged, false, true), false, true, true},
        {"last run failed", true, 40, prior(StateResult::failed), false, true, true},
        {"last run not served", true, 40, prior(StateResult::notServed, true, true), false, true,
         true},
        {"never run", true, 0, InstanceState{}, false, true, true},
        {"new material", false, 90, prior(StateResult::unchanged), true, true, true},
        // A state of this release names its pair, and another pair is in place.
        {"settled on another pair", true, 90, priorWith(older), false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decision decision =
            decide({c.same, reply, c.changed}, configWith(true, true), RunRequest{}, c.prior);
        EXPECT_EQ(decision.install, c.install);
        EXPECT_EQ(decision.commands, c.commands);
        EXPECT_EQ(decision.check, c.check);
    }
}

// Skipping the material checks needs both: the targets hold the reply's bytes
// and the state settled exactly those.
TEST(Decide, ChecksAreSkippedOnlyForTheSettledBytesInPlace) {
    // True only when the targets hold the reply's bytes, the reply's digest is known and it equals
    // the settled pair.
    EXPECT_TRUE(checkedBefore({true, reply, std::nullopt}, priorWith(reply)));
    EXPECT_FALSE(checkedBefore({false, reply, std::nullopt}, priorWith(reply)));
    EXPECT_FALSE(checkedBefore({true, reply, std::nullopt}, priorWith(older)));
    EXPECT_FALSE(checkedBefore({true, reply, std::nullopt}, priorWith(std::nullopt)));
    EXPECT_FALSE(checkedBefore({true, std::nullopt, std::nullopt}, priorWith(reply)));
    EXPECT_FALSE(checkedBefore({true, std::nullopt, std::nullopt}, priorWith(std::nullopt)));
    // An older release's state settles what it finished, but recorded no bytes to trust.
    EXPECT_FALSE(checkedBefore({true, reply, 50}, priorWith(std::nullopt)));
}

TEST(Next, RecordsTheEndingAndWhatItOwes) {
    struct Case {
        Ending ending;
        InstanceConfig config;
        InstanceState prior;
        StateResult result;
        bool reloadOwed, checkOwed;
        std::optional<PairDigest> settled;
        std::int64_t lastSuccess;
        std::string message;
    };
    // A success clears both debts, settles the reply's pair and sets lastSuccess to the run's time
    // 200. Any other ending keeps settled and lastSuccess: installing records texts::cutShort and
    // owes whatever is configured, failedAtCommands owes the reload plus the check if configured,
    // notServed owes the check plus the reload if a command is configured, and failed keeps what
    // the prior owed.
    const Case cases[] = {
        {Ending::renewed, configWith(true, true), priorWith(older, true, true),
         StateResult::renewed, false, false, reply, 200, ""},
        {Ending::unchanged, configWith(false, false), priorWith(reply), StateResult::unchanged,
         false, false, reply, 200, ""},
        // Before the targets change: killed from there on, the run owes all.
        {Ending::installing, configWith(true, true), priorWith(older), StateResult::failed, true,
         true, older, 100, std::string(texts::cutShort)},
        {Ending::installing, configWith(false, true), priorWith(older), StateResult::failed, false,
         true, older, 100, std::string(texts::cutShort)},
        {Ending::failedAtCommands, configWith(true, false), priorWith(older), StateResult::failed,
         true, false, older, 100, "cause"},
        {Ending::failedAtCommands, configWith(true, true), priorWith(reply), StateResult::failed,
         true, true, reply, 100, "cause"},
        {Ending::notServed, configWith(true, true), priorWith(older), StateResult::notServed, true,
         true, older, 100, "cause"},
        {Ending::notServed, configWith(false, true), priorWith(older), StateResult::notServed,
         false, true, older, 100, "cause"},
        // A failure before the targets changed leaves what was owed owed.
        {Ending::failed, configWith(true, true), priorWith(older, true, false), StateResult::failed,
         true, false, older, 100, "cause"},
        {Ending::failed, configWith(true, true), InstanceState{}, StateResult::failed, false, false,
         std::nullopt, 0, "cause"},
    };
    for (const Case& c : cases) {
        // The trace shows the ending as its integer value.
        SCOPED_TRACE(static_cast<int>(c.ending));
        const InstanceState state =
            next(c.prior, {c.ending, 200, "cause"}, c.config, {true, reply, std::nullopt});
        // Every ending stamps lastRun with the run's time.
        EXPECT_EQ(state.lastRun, 200);
        EXPECT_EQ(state.result, c.result);
        EXPECT_EQ(state.reloadOwed, c.reloadOwed);
        EXPECT_EQ(state.servedCheckOwed, c.checkOwed);
        EXPECT_EQ(state.settled, c.settled);
        EXPECT_EQ(state.lastSuccess, c.lastSuccess);
        EXPECT_EQ(state.message, c.message);
    }
}

TEST(Next, ACauseIsCutToItsBound) {
    // With a cause of maxStateMessage + 10 bytes, the message keeps exactly the first
    // maxStateMessage.
    const std::string cause(maxStateMessage + 10, 'x');
    const InstanceState state =
        next(InstanceState{}, {Ending::failed, 1, cause}, configWith(false, false), {});
    EXPECT_EQ(state.message, cause.substr(0, maxStateMessage));
}

// A record is synced only where it is the one trace of a debt: new owed work
// for the pair already settled. Owed work for any other pair is carried by
// the installed pair itself, and a lost record repeats work at worst.
TEST(Next, ARecordIsSyncedOnlyWhereItAloneCarriesADebt) {
    const InstanceConfig config = configWith(true, true);
    struct Case {
        const char* name;
        InstanceState prior;
        Ending ending;
        PairDigest pair;  // the reply's, installed or in place
        Durability durability;
    };
    // Synced only when the prior settled the pair now in place and this ending adds owed work the
    // prior had not recorded; a debt already recorded, a debt paid or a failure before the install
    // leaves it unsynced.
    const Case cases[] = {
        {"unchanged", priorWith(reply), Ending::unchanged, reply, Durability::unsynced},
        {"renewed", priorWith(older), Ending::renewed, reply, Durability::unsynced},
        {"first success", priorWith(std::nullopt), Ending::unchanged, reply, Durability::unsynced},
        {"installing another pair", priorWith(older), Ending::installing, reply,
         Durability::unsynced},
        {"its commands failed", priorWith(older), Ending::failedAtCommands, reply,
         Durability::unsynced},
        {"not served", priorWith(older), Ending::notServed, reply, Durability::unsynced},
        {"installing the settled pair again", priorWith(reply), Ending::installing, reply,
         Durability::synced},
        {"the settled pair's reload failed", priorWith(reply), Ending::failedAtCommands, reply,
         Durability::synced},
        {"the settled pair not served", priorWith(reply), Ending::notServed, reply,
         Durability::synced},
        {"a debt already recorded", priorWith(reply, true, true), Ending::failedAtCommands, reply,
         Durability::unsynced},
        {"a debt paid", priorWith(reply, true, true), Ending::renewed, reply, Durability::unsynced},
        {"failed before the install", priorWith(reply, true), Ending::failed, reply,
         Durability::unsynced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The targets hold the reply's pair in every case, so only the prior and the ending vary.
        const Material material{true, c.pair, std::nullopt};
        const InstanceState recorded = next(c.prior, {c.ending, 200, ""}, config, material);
        EXPECT_EQ(durabilityOf(c.prior, recorded, material), c.durability);
    }
}

}  // namespace
}  // namespace certpull::runner
