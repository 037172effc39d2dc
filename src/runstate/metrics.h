#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "install/durability.h"
#include "util/result.h"

namespace certpull {

// One instance's run as its metrics tell it.
struct MetricsRun {
    std::string_view instance;
    std::string_view domain;
    std::int64_t lastRun = 0;  // unix seconds
    bool success = false;
    std::int64_t lastSuccess = 0;        // 0 for never
    std::optional<std::int64_t> expiry;  // the installed certificate's notAfter, when readable
    std::string_view cause;              // a run that did not succeed: why, as its line says
};

// The text of certpull-<instance>.prom for the node exporter's textfile
// collector: the last run's time and success, the last success's time and,
// when known, the certificate's notAfter. Each series is labelled with the
// instance (certpull_instance, as Prometheus keeps `instance` for the target)
// and the domain, so that two instances of one domain stay two series. A run
// that did not succeed adds certpull_last_run_failure_info, 1, whose cause
// label says why.
std::string metricsText(const MetricsRun& run);

// Replaces <directory>/certpull-<instance>.prom with `text`, mode 0644
// whatever the umask: the exporter runs as its own user. The directory may
// belong to any user, the exporter's say, as metrics hold nothing secret:
// the file is made in it through its descriptor, as replaceFile makes one,
// under temporary names of its own (.certpull-metrics-<12>.tmp, never read
// by the exporter, which reads *.prom), and renamed over the old one there,
// so a link planted in it is replaced, never followed, and readers see the
// old text or the new. A time lost to a power cut is harmless, so a run that
// changed nothing may write it unsynced. The error is "op path: reason".
Status writeMetrics(const std::string& directory, std::string_view instance, std::string_view text,
                    Durability durability);

}  // namespace certpull
