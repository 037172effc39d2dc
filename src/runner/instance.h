#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/discovery.h"
#include "runner/command_line.h"
#include "runner/decision.h"
#include "runstate/state.h"
#include "tls/served_check.h"
#include "util/output_buffer.h"

namespace certpull::runner {

// How an instance's run ended; wouldRenew is --check's "a run would act".
// listed is --list's line, held in `message`.
enum class Verdict { renewed, unchanged, failed, notServed, configFault, wouldRenew, listed };

// The stage an instance is at, which a failure's line names.
enum class Stage { request, install, commands, check };

// One instance of a run, from its configuration to its line.
struct Instance {
    std::string name;
    std::string configPath;
    std::string statePath;
    InstanceConfig config;
    InstanceState state;  // as the previous run left it, until this one records its own

    Verdict verdict = Verdict::unchanged;
    // failed: the renewal's message; configFault: the fault; notServed:
    // the address and what it presented; listed: the listing.
    std::string message;
    const OutputBuffer* output = nullptr;  // a failed command's output, shared
    Stage stage = Stage::request;
    // failed: the runner's words for the cause, where it knows more than
    // certpull's line tells ("\"nginx -t\" exited 1: <its last line>").
    std::string cause;
    std::vector<std::string> notes;  // state or metrics that could not be written

    Material material;  // the reply's pair against the targets
    Decision decision;  // what the run does with it
    // How a failed instance ended, for its state: before the targets changed,
    // or at its commands.
    Ending failure = Ending::failed;
};

// A run asks for no instance's material and checks no server once this long
// has passed since it started, so that it ends within certpull.service's
// TimeoutStartSec (1h): the request under way (at most 5 minutes), the
// commands and the check under way still fit. The rest end failed.
inline constexpr std::chrono::minutes runBound{45};

// The instances a request names, each with its paths; --all reads the config
// dir in the byte order of the names (see findInstances). The error is the config dir's fault.
Result<std::vector<Instance>> instancesOf(const RunRequest& request);

// --list: each instance's domain, installed certificate and last run, from
// the files alone; nothing is asked. now gives the days left.
void listInstances(std::vector<Instance>& instances, std::int64_t now);

// Runs or checks the instances: each requests (all over one session),
// checks, compares and installs in turn; then each distinct cmd text needed runs once, in the order
// first needed, each instance taking its result; then the served checks; then the state and the
// metrics are recorded. now is the run's start (unix seconds). Command outputs live in `outputs`,
// which must outlive the instances' lines. The served checks keep to checkSchedule.
void runInstances(std::vector<Instance>& instances, const RunRequest& request, std::int64_t now,
                  std::deque<OutputBuffer>& outputs, const CheckSchedule& checkSchedule);

}  // namespace certpull::runner
