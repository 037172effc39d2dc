#include "runner/instance.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/reload.h"
#include "install/write_stage.h"
#include "runstate/installed_files.h"
#include "runstate/metrics.h"
#include "service/request.h"
#include "tls/certificate_info.h"
#include "tls/served_check.h"
#include "util/result.h"
#include "util/secret.h"
#include "util/text.h"

namespace certpull::runner {
namespace {

// What a run that stops short of its end (killed in the middle) leaves
// recorded, so that it counts as failed and its commands as owed.
constexpr std::string_view cutShort = "failed";

Instance named(std::string name, std::string configPath, std::string configDir,
               const RunRequest& request) {
    Instance instance;
    instance.statePath = request.stateDir + "/" + name + ".json";
    instance.name = std::move(name);
    instance.configPath = std::move(configPath);
    instance.configDir = std::move(configDir);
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
    Result<Response> response = requestCertificate(session, config.domain);
    if (!response) return failed(instance, std::move(response.error()));
    const bool same =
        installedMatch(config.key, response->Data.Key, config.pem, response->Data.Pem);
    instance.install = !same || request.force || config.reloadAlways;
    instance.commandsDue = !config.cmd.empty() && (instance.install || instance.state.reloadOwed);
    instance.checkDue = !config.checkAddress.empty() && (instance.install || instance.commandsDue ||
                                                         instance.state.servedCheckOwed);
    const bool acts = instance.install || instance.commandsDue || instance.checkDue;
    if (request.mode == Mode::check) {
        instance.verdict = acts ? Verdict::wouldRenew : Verdict::unchanged;
        return;
    }
    instance.verdict = acts ? Verdict::renewed : Verdict::unchanged;
    if (!instance.install) return;
    // Recorded before the files change: a run killed from here on has
    // failed, and owes the commands and the check of what it installed.
    InstanceState pending = instance.state;
    pending.lastRun = now;
    pending.result = cutShort;
    pending.reloadOwed = !config.cmd.empty();
    pending.servedCheckOwed = !config.checkAddress.empty();
    // A state that cannot be written is noted once, by the run's own record.
    (void)writeState(instance.statePath, pending);
    if (Status written =
            writeCertificates(config.key, response->Data.Key, config.pem, response->Data.Pem);
        !written) {
        instance.install = instance.commandsDue = instance.checkDue = false;
        return failed(instance, std::move(written.error()));
    }
}

// Each distinct cmd text once, in the order first needed.
void runCommands(std::vector<Instance>& instances, std::deque<OutputBuffer>& outputs) {
    std::vector<std::pair<std::string_view, Status>> ran;
    std::vector<const OutputBuffer*> ranOutput;
    for (Instance& instance : instances) {
        if (finished(instance) || !instance.commandsDue) continue;
        const std::string_view cmd = instance.config.cmd;
        std::size_t index = 0;
        while (index < ran.size() && ran[index].first != cmd) ++index;
        if (index == ran.size()) {
            OutputBuffer& output = outputs.emplace_back();
            Status status;
            try {
                status = reload(cmd, output);
            } catch (const std::bad_alloc&) {
                status = fail(outOfMemory);
            }
            ran.emplace_back(cmd, std::move(status));
            ranOutput.push_back(&output);
        }
        if (!ran[index].second) {
            instance.failedAtCommands = true;
            instance.output = ranOutput[index];
            instance.verdict = Verdict::failed;
            instance.message = ran[index].second.error();
        }
    }
}

// Far above any certificate file a server loads.
constexpr std::size_t maxPemBytes = 1 << 20;

// Whether the server at check_address presents the installed certificate.
void checkServing(Instance& instance) {
    const InstanceConfig& config = instance.config;
    SecretText pem;  // the key too, when both paths name one file
    const bool read = readChecked(config.pem, [&](std::string_view piece) {
        pem += piece;
        return pem.size() <= maxPemBytes;
    });
    Result<std::string> leaf = read ? leafDer(pem) : fail(config.pem + ": not readable");
    Result<ServedCheck> check = leaf ? checkServed(config.checkAddress, config.domain, *leaf)
                                     : Result<ServedCheck>(std::unexpected(leaf.error()));
    if (check && check->served) return;
    instance.verdict = Verdict::notServed;
    instance.message =
        config.checkAddress + " presents " + (check ? check->presented : check.error());
}

std::optional<std::int64_t> expiry(const std::string& pem) {
    Result<CertificateInfo> installed = installedCertificate(pem);
    if (!installed) return std::nullopt;
    return installed->notAfter;
}

void record(Instance& instance, const RunRequest& request, std::int64_t now) {
    if (request.mode != Mode::run || instance.verdict == Verdict::configFault) return;
    InstanceState& state = instance.state;
    state.lastRun = now;
    switch (instance.verdict) {
        case Verdict::renewed:
        case Verdict::unchanged:
            state.result = instance.verdict == Verdict::renewed ? "renewed" : "unchanged";
            state.lastSuccess = now;
            state.reloadOwed = state.servedCheckOwed = false;
            break;
        case Verdict::notServed:
            state.result = "not served";
            state.reloadOwed = !instance.config.cmd.empty();
            state.servedCheckOwed = true;
            break;
        default:
            state.result = "failed";
            // A failure before the files changed leaves what was owed owed.
            if (instance.failedAtCommands) {
                state.reloadOwed = true;
                state.servedCheckOwed = !instance.config.checkAddress.empty();
            }
            break;
    }
    if (Status recorded = writeState(instance.statePath, state); !recorded) {
        instance.notes.push_back("state: " + std::move(recorded.error()));
    }
    if (instance.config.metricsDir.empty()) return;
    const std::string text =
        metricsText(instance.config.domain, now,
                    instance.verdict == Verdict::renewed || instance.verdict == Verdict::unchanged,
                    state.lastSuccess, expiry(instance.config.pem));
    if (Status written = writeMetrics(instance.config.metricsDir, instance.name, text); !written) {
        instance.notes.push_back("metrics: " + std::move(written.error()));
    }
}

}  // namespace

Result<std::vector<Instance>> instancesOf(const RunRequest& request) {
    auto found = findInstances(request.configDir, request.instances, request.all);
    if (!found) return fail(std::move(found.error().message));
    std::vector<Instance> instances;
    for (FoundInstance& one : *found) {
        instances.push_back(named(std::move(one.name), std::move(one.configPath),
                                  std::move(one.configDir), request));
    }
    return instances;
}

void listInstances(std::vector<Instance>& instances, std::int64_t now) {
    constexpr std::int64_t day = 24 * 60 * 60;
    for (Instance& instance : instances) {
        Result<InstanceConfig> config = loadConfig(instance.configPath, instance.configDir);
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
        line += state.lastRun == 0
                    ? std::string(", never run")
                    : ", last run " + utcTimeText(state.lastRun) + " " + state.result;
    }
}

void runInstances(std::vector<Instance>& instances, const RunRequest& request, std::int64_t now,
                  std::deque<OutputBuffer>& outputs) {
    // One connection for every request, where the service keeps it open.
    ServiceSession session;
    for (Instance& instance : instances) {
        try {
            Result<InstanceConfig> config = loadConfig(instance.configPath, instance.configDir);
            if (!config) {
                instance.verdict = Verdict::configFault;
                instance.message = std::move(config.error());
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
        if (finished(instance) || !instance.checkDue) continue;
        try {
            checkServing(instance);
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
