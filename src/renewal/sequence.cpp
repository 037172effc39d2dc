/*
 * Runs one renewal as a fixed chain of steps, each returning a Status or Result whose error is
 * already the full message. The first failure becomes a RunResult with empty output and that
 * message. The host lock is taken only after the certificate has been fetched, and stays held
 * until run returns, covering both the writes and the reload.
 */
#include "renewal/sequence.h"

#include <string_view>
#include <utility>

#include "install/reload.h"
#include "install/write_stage.h"
#include "renewal/client_files.h"
#include "service/request.h"
#include "texts/messages.h"
#include "util/result.h"

namespace certpull {
namespace {

RunResult failure(std::string message) {
    return RunResult{{}, std::move(message)};
}

}  // namespace

Status checkOptions(const std::string& domain, const std::string& key, const std::string& pem) {
    // Checked in this order, so with all three empty only the domain's message is given.
    if (domain.empty()) return fail(std::string(messages::emptyDomain));
    if (key.empty()) return fail(std::string(messages::emptyKeyPath));
    if (pem.empty()) return fail(std::string(messages::emptyPemPath));
    return {};
}

RunResult run(const std::string& domain, const std::string& key, const std::string& pem,
              const std::string& cmd) {
    if (Status usable = checkOptions(domain, key, pem); !usable) {
        return failure(std::move(usable.error()));
    }

    // Comes before the request, so a run that could never take its locks does not ask the service
    // at all.
    if (Status ready = readyToInstall(); !ready) return failure(std::move(ready.error()));

    ServiceSession session(clientFromEnvironment());
    auto response = requestCertificate(session, domain);
    if (!response) return failure(std::move(response.error()));

    // Held until the last reload command has ended, so that no other run's
    // commands read this pair half replaced, nor ours another's.
    Result<HostLock> host = lockHostToInstall();
    if (!host) return failure(std::move(host.error()));
    if (Status written = writeCertificates(key, response->Data.Key, pem, response->Data.Pem);
        !written) {
        return failure(std::move(written.error()));
    }
    RunResult result;
    // With no command, the run succeeds once the files are written, and its output stays empty.
    if (cmd.empty()) return result;
    // A failed reload keeps the output gathered so far alongside its error.
    if (Status reloaded = reload(cmd, result.output); !reloaded) {
        result.error = std::move(reloaded.error());
    }
    return result;
}

}  // namespace certpull
