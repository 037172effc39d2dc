#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace certpull::runner {

inline constexpr std::string_view defaultConfigDir = "/etc/certpull";
inline constexpr std::string_view defaultStateDir = "/var/lib/certpull";

// An instance as its name or path gives it, before anything is read.
struct FoundInstance {
    std::string name;
    std::string configPath;
};

// Why the config dir could not be read: its errno, for callers that pass
// over a missing one, and the message.
struct DiscoveryFault {
    int error = 0;
    std::string message;
};

// The instances given by name (configDir/<name>.conf) or by a path holding
// "/" (named after its file, less ".conf"); with `all`, every *.conf of
// configDir but the host-wide client setting, in the byte order of their
// names (as `LC_ALL=C ls` lists them).
Result<std::vector<FoundInstance>, DiscoveryFault> findInstances(
    const std::string& configDir, const std::vector<std::string>& given, bool all);

}  // namespace certpull::runner
