#include "runner/instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/client_setting.h"
#include "config/instance_name.h"
#include "install/directory_lock.h"
#include "install/reload.h"
#include "install/write_stage.h"
#include "renewal/client_files.h"
#include "runner/cause.h"
#include "runstate/installed_files.h"
#include "runstate/metrics.h"
#include "service/request.h"
#include "texts/runner_messages.h"
#include "tls/certificate_info.h"
#include "tls/served_check.h"
#include "util/result.h"
#include "util/secret.h"
#include "util/text.h"

namespace certpull::runner {
namespace {

Instance named(std::string name, std::string configPath, const RunRequest& request) {
    Instance instance;
    instance.statePath = request.stateDir + "/" + name + ".json";
    instance.name = std::move(name);
    instance.configPath = std::move(configPath);
    return instance;
}

void failed(Instance& instance, std::string message) {
    instance.verdict = Verdict::failed;
    instance.message = std::move(message);
}

bool finished(const Instance& instance) {
    return instance.verdict == Verdict::failed || instance.verdict == Verdict::configFault;
}

// Request, checks, comparison and, in a run, the install.
void renew(Instance& instance, const RunRequest& request, std::int64_t now,
           ServiceSession& session) {
    const InstanceConfig& config = instance.config;
    // A run that could never take its lock says so before it asks for anything.
    if (Status ready = readyToInstall(); !ready && request.mode != Mode::check) {
        instance.stage = Stage::install;
        return failed(instance, std::move(ready.error()));
    }
    bool compared = false;
    const auto checked = [&](std::string_view key, std::string_view pem) {
        const InstalledComparison comparison = compareInstalled(config.key, key, config.pem, pem);
        instance.material = {comparison.same, comparison.digest, comparison.changed};
        compared = true;
        return checkedBefore(instance.material, instance.state);
    };
    Result<Response> response = requestCertificate(session, config.domain, checked);
    if (!response) {
        if (session.undecoded()) instance.cause = replyCause(*session.undecoded());
        return failed(instance, std::move(response.error()));
    }
    if (!compared) checked(response->Data.Key, response->Data.Pem);
    const Decision decision = decide(instance.material, config, request, instance.state);
    if (request.mode == Mode::check) {
        instance.verdict = decision.acts() ? Verdict::wouldRenew : Verdict::unchanged;
        return;
    }
    instance.decision = decision;
    instance.verdict = decision.acts() ? Verdict::renewed : Verdict::unchanged;
    if (!decision.install) return removeStaleTemporaries(config.key, config.pem);
    instance.stage = Stage::install;
    // The host's lock over this install alone: the commands take it again
    // once every install is done, so no request of a later instance holds up
    // another run's.
    Result<HostLock> host = lockHostToInstall();
    if (!host) {
        instance.decision = {};
        return failed(instance, std::move(host.error()));
    }
    // Recorded before the files change: a run killed from here on has
    // failed, and owes the commands and the check of what it installed.
    // Should this record be lost, a pair other than the one the state last
    // settled owes them as well (that one was reloaded already), which is
    // also why it needs a sync only for the settled pair; the run's own
    // record notes a state that cannot be written.
    const InstanceState pending =
        next(instance.state, {Ending::installing, now, {}}, config, instance.material);
    (void)writeState(instance.statePath, pending,
                     durabilityOf(instance.state, pending, instance.material));
    if (Status written =
            writeCertificates(config.key, response->Data.Key, config.pem, response->Data.Pem);
        !written) {
        instance.decision = {};
        return failed(instance, std::move(written.error()));
    }
}

// Each distinct cmd text once, in the order first needed.
void runCommands(std::vector<Instance>& instances, std::deque<OutputBuffer>& outputs) {
    struct Ran {
        std::string_view cmd;
        bool ok = true;
        std::string cause;    // in the runner's words
        std::string message;  // as certpull's line tells it
        const OutputBuffer* output;
    };
    std::vector<Ran> ran;
    const auto owesCommands = [](const Instance& instance) {
        return !finished(instance) && instance.decision.commands;
    };
    if (std::ranges::none_of(instances, owesCommands)) return;
    // Held until the last command has ended, so that none reads a pair
    // another run has half in place.
    Result<HostLock> host = fail(outOfMemory);
    try {
        host = HostLock::take();
    } catch (const std::bad_alloc&) {
        // The failure stays the one above.
    }
    for (Instance& instance : instances) {
        if (!owesCommands(instance)) continue;
        instance.stage = Stage::commands;
        if (!host) {
            instance.failure = Ending::failedAtCommands;
            instance.cause = host.error();
            failed(instance, reloadMessage(host.error()));
            continue;
        }
        const std::string_view cmd = instance.config.cmd;
        std::size_t index = 0;
        while (index < ran.size() && ran[index].cmd != cmd) ++index;
        if (index == ran.size()) {
            OutputBuffer& output = outputs.emplace_back();
            Ran run{cmd, true, {}, {}, &output};
            try {
                if (auto status = certpull::runCommands(cmd, output); !status) {
                    run.ok = false;
                    run.cause = commandCause(status.error(), output.view());
                    run.message = reloadMessage(status.error().runError);
                }
            } catch (const std::bad_alloc&) {
                run.ok = false;
                run.cause.clear();
                run.message = outOfMemory;
            }
            ran.push_back(std::move(run));
        }
        if (const Ran& run = ran[index]; !run.ok) {
            instance.failure = Ending::failedAtCommands;
            instance.output = run.output;
            instance.cause = run.cause;
            failed(instance, run.message);
        }
    }
}

// Far above any certificate file a server loads.
constexpr std::size_t maxPemBytes = 1 << 20;

// Whether the server at check_address presents the installed certificate.
void checkServing(Instance& instance, TimedOutNames& timedOut, const CheckSchedule& schedule) {
    const InstanceConfig& config = instance.config;
    instance.stage = Stage::check;
    SecretText pem;  // the key too, when both paths name one file
    const bool read = readChecked(config.pem, [&](std::string_view piece) {
        pem += piece;
        return pem.size() <= maxPemBytes;
    });
    Result<std::string> leaf = read ? leafDer(pem) : fail(config.pem + ": not readable");
    Result<ServedCheck> check =
        leaf ? checkServed(config.checkAddress, config.domain, *leaf, timedOut, schedule)
             : Result<ServedCheck>(std::unexpected(leaf.error()));
    if (check && check->served) return;
    instance.verdict = Verdict::notServed;
    instance.message = unservedText(config.checkAddress, check);
}

std::optional<std::int64_t> expiry(const std::string& pem) {
    Result<CertificateInfo> installed = installedCertificate(pem);
    if (!installed) return std::nullopt;
    return installed->notAfter;
}

Ending endingOf(const Instance& instance) {
    switch (instance.verdict) {
        case Verdict::renewed: return Ending::renewed;
        case Verdict::unchanged: return Ending::unchanged;
        case Verdict::notServed: return Ending::notServed;
        default: return instance.failure;
    }
}

void record(Instance& instance, const RunRequest& request, std::int64_t now) {
    if (request.mode != Mode::run || instance.verdict == Verdict::configFault) return;
    const bool success =
        instance.verdict == Verdict::renewed || instance.verdict == Verdict::unchanged;
    const std::string phrase = success ? std::string() : faultPhrase(instance);
    const InstanceState recorded =
        next(instance.state, {endingOf(instance), now, phrase}, instance.config, instance.material);
    if (Status written = writeState(instance.statePath, recorded,
                                    durabilityOf(instance.state, recorded, instance.material));
        !written) {
        instance.notes.push_back("state: " + std::move(written.error()));
    }
    instance.state = recorded;
    if (instance.config.metricsDir.empty()) return;
    const std::string text = metricsText({.instance = instance.name,
                                          .domain = instance.config.domain,
                                          .lastRun = now,
                                          .success = success,
                                          .lastSuccess = recorded.lastSuccess,
                                          .expiry = expiry(instance.config.pem),
                                          .cause = recorded.message});
    // Only the time changed for an unchanged instance: not worth a sync.
    const Durability durability =
        instance.verdict == Verdict::unchanged ? Durability::unsynced : Durability::synced;
    if (Status written = writeMetrics(instance.config.metricsDir, instance.name, text, durability);
        !written) {
        instance.notes.push_back("metrics: " + std::move(written.error()));
    }
}

}  // namespace

Result<std::vector<Instance>> instancesOf(const RunRequest& request) {
    auto found = findInstances(request.configDir, request.instances, request.all);
    if (!found) return fail(std::move(found.error().message));
    std::vector<Instance> instances;
    for (FoundInstance& one : *found) {
        instances.push_back(named(std::move(one.name), std::move(one.configPath), request));
        if (Instance& last = instances.back(); !isInstanceName(last.name)) {
            last.verdict = Verdict::configFault;
            last.message = last.configPath + ": " + std::string(instanceNameRule);
        }
    }
    return instances;
}

namespace {

// The identity the host-wide setting names, read once for the run.
ClientSetting clientOfHost(const std::string& configDir) {
    Result<std::optional<ClientPaths>> paths = loadClientSetting(configDir);
    if (!paths) return fail(std::string(clientUnreadable) + paths.error());
    if (!*paths) return std::nullopt;
    return readClientFiles((*paths)->certificate, (*paths)->key);
}

}  // namespace

void listInstances(std::vector<Instance>& instances, std::int64_t now) {
    constexpr std::int64_t day = 24 * 60 * 60;
    for (Instance& instance : instances) {
        if (instance.verdict == Verdict::configFault) continue;
        Result<InstanceConfig> config = loadConfig(instance.configPath);
        if (!config) {
            instance.verdict = Verdict::configFault;
            instance.message = std::move(config.error());
            continue;
        }
        instance.verdict = Verdict::listed;
        std::string& line = instance.message;
        line = config->domain + ", ";
        if (Result<CertificateInfo> installed = installedCertificate(config->pem); installed) {
            const std::int64_t left = installed->notAfter - now;
            line += installed->subject + ", not after " + utcTimeText(installed->notAfter) + ", " +
                    std::to_string(left >= 0 ? left / day : -((-left + day - 1) / day)) +
                    " days left";
        } else {
            line += installed.error();
        }
        const InstanceState state = readState(instance.statePath);
        if (state.result == StateResult::never) {
            line += texts::neverRun;
        } else {
            line += std::string(texts::lastRunAt) + utcTimeText(state.lastRun) + ": " +
                    lastRunText(state.result, state.message);
        }
        // What the next run owes when the service has nothing new: what an
        // unchanged reply would make it do, every-run reloads aside.
        InstanceConfig owing = *config;
        owing.reloadAlways = false;
        const Decision owed = decide({true, installedDigest(config->key, config->pem),
                                      installedChanged(config->key, config->pem)},
                                     owing, RunRequest{}, state);
        if (owed.commands) line += ", commands owed";
        if (owed.check) line += ", check owed";
    }
}

void runInstances(std::vector<Instance>& instances, const RunRequest& request, std::int64_t now,
                  std::deque<OutputBuffer>& outputs, const CheckSchedule& checkSchedule) {
    // One connection for every request, where the service keeps it open,
    // and one client identity for the host: its fault is every request's.
    ServiceSession session(clientOfHost(request.configDir));
    TimedOutNames timedOut;  // the served checks' names a name server left unanswered
    const auto deadline = std::chrono::steady_clock::now() + runBound;
    const auto overdue = [&] { return std::chrono::steady_clock::now() >= deadline; };
    const std::string bound = std::to_string(runBound.count()) + " minutes";
    for (Instance& instance : instances) {
        if (instance.verdict == Verdict::configFault) continue;
        try {
            if (overdue()) {
                failed(instance, std::string(texts::notAsked) + bound);
                continue;
            }
            Result<InstanceConfig> config = loadConfig(instance.configPath);
            if (!config) {
                instance.verdict = Verdict::configFault;
                instance.message = std::move(config.error());
                continue;
            }
            // A program the commands would not find is told before anything is installed.
            if (Status found = config->cmd.empty() ? Status() : programsFound(config->cmd);
                !found) {
                instance.verdict = Verdict::configFault;
                instance.message = instance.configPath + ":" + std::to_string(config->cmdLine) +
                                   ": cmd: " + found.error();
                continue;
            }
            instance.config = std::move(*config);
            instance.state = readState(instance.statePath);
            renew(instance, request, now, session);
        } catch (const std::bad_alloc&) {
            failed(instance, outOfMemory);
        }
    }
    if (request.mode != Mode::run) return;
    runCommands(instances, outputs);
    for (Instance& instance : instances) {
        if (finished(instance) || !instance.decision.check) continue;
        try {
            if (overdue()) {
                // Owed as a check that failed is: the commands and the check run next time.
                instance.stage = Stage::check;
                instance.failure = Ending::failedAtCommands;
                failed(instance, std::string(texts::notChecked) + bound);
                continue;
            }
            checkServing(instance, timedOut, checkSchedule);
        } catch (const std::bad_alloc&) {
            failed(instance, outOfMemory);
        }
    }
    for (Instance& instance : instances) {
        try {
            record(instance, request, now);
        } catch (const std::bad_alloc&) {
            instance.notes.emplace_back(outOfMemory);
        }
    }
}

}  // namespace certpull::runner
