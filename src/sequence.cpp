/*
 * Runs one renewal. It rejects an empty domain, key path or certificate path, then requests the
 * domain's key and certificate. It writes them to the two paths and then runs the reload command,
 * if one is given.
 */
#include "sequence.h"

#include "install/write_stage.h"
#include "service/request.h"

namespace certpull {
namespace {

RunResult failure(std::string message) {
    return RunResult{{}, std::move(message)};
}

}  // namespace

RunResult run(const std::string& domain, const std::string& key, const std::string& pem,
              const std::string& cmd) {
    if (domain.empty()) return failure("域名不能为空");
    if (key.empty()) return failure("私钥路径不能为空");
    if (pem.empty()) return failure("公钥路径不能为空");

    const auto response = requestCertificate(domain);
    if (!response) return failure(response.error());

    if (auto written = writeCertificates(key, response->Data.Key, pem, response->Data.Pem);
        !written) {
        return failure(written.error());
    }
    // With no command, the run succeeds with empty output.
    if (cmd.empty()) return {};
    return reload(cmd);
}

}  // namespace certpull
