#include "runstate/metrics.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "install/path_walk.h"
#include "install/pending_file.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

namespace certpull {
namespace {

constexpr mode_t metricsMode = 0644;
constexpr int nameAttempts = 100;

// A label value as the exposition format escapes it. A byte that is not
// UTF-8 would make the exporter refuse the whole file: it becomes U+FFFD.
std::string labelValue(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Length(text, i);
        if (length == 0) {
            out += "\uFFFD";
            ++i;
            continue;
        }
        const char c = text[i];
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
    const std::string series(name);
    out += "# HELP " + series + " " + std::string(help) + "\n# TYPE " + series + " gauge\n" +
           series + "{" + std::string(labels) + "} " + std::to_string(value) + "\n";
}

// A name for the new file until the rename. It neither ends in .prom, so
// the exporter never reads it half written, nor has the form of the
// install's temporary files, whose cleaner would take it for its own.
std::string temporaryMetricsName() {
    unsigned char bytes[8] = {};
    static unsigned counter = 0;
    // Without randomness a counter still differs; O_EXCL keeps it safe anyway.
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(++counter);
    }
    std::string name = ".certpull-metrics-";
    char hex[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        name += hex;
    }
    return name;
}

std::string failure(std::string_view op, const std::string& path, int error) {
    return std::string(op) + " " + path + ": " + errnoText(error);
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
    if (run.expiry) {
        gauge(out, "certpull_certificate_expiry_timestamp_seconds",
              "When the installed certificate expires (notAfter).", labels, *run.expiry);
    }
    if (!run.success && !run.cause.empty()) {
        gauge(out, "certpull_last_run_failure_info",
              "Why the last renewal run did not succeed, in the cause label; 1.",
              labels + ",cause=\"" + labelValue(run.cause) + "\"", 1);
    }
    return out;
}

Status writeMetrics(const std::string& directory, std::string_view instance, std::string_view text,
                    Durability durability) {
    const std::string path = metricsFileOf(directory, instance);
    Result<WalkedPath, WriteError> walked = walkPath(path, Levels::create, Owners::anyDirectory);
    if (!walked) return fail(std::move(walked.error().reason));
    const int here = walked->directory.get();
    // Unnamed until it is whole where the file system allows; else under a
    // fresh name that no one else's file can be (O_EXCL, O_NOFOLLOW).
    UniqueFd file(::openat(here, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    const bool unnamed = static_cast<bool>(file);
    TemporaryName temporary;
    std::string name;
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return fail(failure("open", path, errno));
        }
        for (int attempt = 0; attempt < nameAttempts && !file; ++attempt) {
            name = temporaryMetricsName();
            file.reset(::openat(here, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file && errno != EEXIST) return fail(failure("open", path, errno));
        }
        if (!file) return fail(failure("open", path, EEXIST));
        temporary.hold(here, name);
    }
    if (Status written =
            writeAll(file.get(), std::span(&text, 1), std::chrono::milliseconds::zero());
        !written) {
        return fail("write " + path + ": " + written.error());
    }
    if (::fchmod(file.get(), metricsMode) != 0) return fail(failure("write", path, errno));
    if (durability == Durability::synced && ::fsync(file.get()) != 0) {
        return fail(failure("write", path, errno));
    }
    if (unnamed) {
        const std::string source = "/proc/self/fd/" + std::to_string(file.get());
        for (int attempt = 0; attempt < nameAttempts && temporary.empty(); ++attempt) {
            name = temporaryMetricsName();
            if (::linkat(AT_FDCWD, source.c_str(), here, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temporary.hold(here, name);
            } else if (errno != EEXIST) {
                return fail(failure("close", path, errno));
            }
        }
        if (temporary.empty()) return fail(failure("close", path, EEXIST));
    }
    if (::renameat(here, name.c_str(), here, walked->name.c_str()) != 0) {
        return fail(failure("close", path, errno));
    }
    temporary.release();
    if (durability == Durability::synced && ::fsync(here) != 0) {
        return fail(failure("close", path, errno));
    }
    return {};
}

}  // namespace certpull
