/*
 * Builds an instance's Prometheus textfile from a MetricsRun and replaces the file with it.
 * metricsText emits one gauge block per series, each with the same escaped instance and domain
 * labels. writeMetrics hands the finished text to replaceFile with a policy that lets the metrics
 * directory have any owner.
 */
#include "runstate/metrics.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "install/path_walk.h"
#include "install/pending_file.h"
#include "install/write_stage.h"
#include "util/text.h"

namespace certpull {
namespace {

constexpr mode_t metricsMode = 0644;
constexpr std::string_view metricsTemporaryPrefix = ".certpull-metrics-";

// A label value as the exposition format escapes it. A byte that is not
// UTF-8 would make the exporter refuse the whole file: it becomes U+FFFD.
std::string labelValue(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // utf8Length gives 0 for a byte that starts no valid character; that one byte becomes
        // U+FFFD and the scan moves on by one.
        const std::size_t length = utf8Length(text, i);
        if (length == 0) {
            out += "\uFFFD";
            ++i;
            continue;
        }
        const char c = text[i];
        // Backslash and quote get a leading backslash and a line break becomes \n, so a"b becomes
        // a\"b.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

void gauge(std::string& out, std::string_view name, std::string_view help, std::string_view labels,
           std::int64_t value) {
    // Each series gets its HELP and TYPE lines and a single sample, e.g.
    // certpull_last_run_success{certpull_instance="web",domain="example.org"} 1.
    const std::string series(name);
    out += "# HELP " + series + " " + std::string(help) + "\n# TYPE " + series + " gauge\n" +
           series + "{" + std::string(labels) + "} " + std::to_string(value) + "\n";
}

}  // namespace

std::string metricsText(const MetricsRun& run) {
    const std::string labels = "certpull_instance=\"" + labelValue(run.instance) + "\",domain=\"" +
                               labelValue(run.domain) + "\"";
    std::string out;
    gauge(out, "certpull_last_run_timestamp_seconds", "When the last renewal run started.", labels,
          run.lastRun);
    gauge(out, "certpull_last_run_success",
          "Whether the last renewal run succeeded (1) or failed (0).", labels, run.success ? 1 : 0);
    gauge(out, "certpull_last_success_timestamp_seconds",
          "When the last successful renewal run started; 0 for never.", labels, run.lastSuccess);
    // Without a readable certificate the expiry series is left out rather than given a made-up
    // value.
    if (run.expiry) {
        gauge(out, "certpull_certificate_expiry_timestamp_seconds",
              "When the installed certificate expires (notAfter).", labels, *run.expiry);
    }
    // The failure series appears only on an unsuccessful run with a known cause; its cause label
    // is escaped like the others.
    if (!run.success && !run.cause.empty()) {
        gauge(out, "certpull_last_run_failure_info",
              "Why the last renewal run did not succeed, in the cause label; 1.",
              labels + ",cause=\"" + labelValue(run.cause) + "\"", 1);
    }
    return out;
}

Status writeMetrics(const std::string& directory, std::string_view instance, std::string_view text,
                    Durability durability) {
    // Runs over other directories write here at once: each renames a whole
    // file of its own, so no lock is needed.
    const FilePolicy policy{.owners = Owners::anyDirectory,
                            .fixedMode = true,
                            .temporaryPrefix = metricsTemporaryPrefix,
                            .lockDirectory = false,
                            .durability = durability};
    return replaceFile(metricsFileOf(directory, instance), text, metricsMode, policy);
}

}  // namespace certpull
