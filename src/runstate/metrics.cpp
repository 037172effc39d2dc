#include "runstate/metrics.h"

#include <string>
#include <string_view>

#include "config/config.h"
#include "install/write_stage.h"

namespace certpull {
namespace {

constexpr mode_t metricsMode = 0644;

// A label value as the exposition format escapes it.
std::string labelValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void gauge(std::string& out, std::string_view name, std::string_view help, std::string_view label,
           std::int64_t value) {
    const std::string series(name);
    out += "# HELP " + series + " " + std::string(help) + "\n# TYPE " + series + " gauge\n" +
           series + "{domain=\"" + std::string(label) + "\"} " + std::to_string(value) + "\n";
}

}  // namespace

std::string metricsText(std::string_view domain, std::int64_t lastRun, bool success,
                        std::int64_t lastSuccess, std::optional<std::int64_t> expiry) {
    const std::string label = labelValue(domain);
    std::string out;
    gauge(out, "certpull_last_run_timestamp_seconds", "When the last renewal run started.", label,
          lastRun);
    gauge(out, "certpull_last_run_success",
          "Whether the last renewal run succeeded (1) or failed (0).", label, success ? 1 : 0);
    gauge(out, "certpull_last_success_timestamp_seconds",
          "When the last successful renewal run started; 0 for never.", label, lastSuccess);
    if (expiry) {
        gauge(out, "certpull_certificate_expiry_timestamp_seconds",
              "When the installed certificate expires (notAfter).", label, *expiry);
    }
    return out;
}

Status writeMetrics(const std::string& directory, std::string_view instance,
                    std::string_view text) {
    return replaceFile(metricsFileOf(directory, instance), text, metricsMode);
}

}  // namespace certpull
