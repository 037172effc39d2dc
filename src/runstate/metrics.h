#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

// The text of certpull-<instance>.prom for the node exporter's textfile
// collector: the last run's time and success, the last success's time (0 for
// never) and, when the installed certificate could be read, its notAfter,
// each labelled with the domain.
std::string metricsText(std::string_view domain, std::int64_t lastRun, bool success,
                        std::int64_t lastSuccess, std::optional<std::int64_t> expiry);

// Replaces metricsFileOf(directory, instance) atomically, mode 0644 less
// the umask (see replaceFile). The error is "op path: reason".
Status writeMetrics(const std::string& directory, std::string_view instance, std::string_view text);

}  // namespace certpull
