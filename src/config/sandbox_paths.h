#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace certpull::runner {

// What the units' sandbox must leave writable for one instance: for the key's,
// the certificate's and the metrics' directory, that directory with its links
// resolved or, while it is missing, the nearest directory above it that
// exists, where the run will make it; walked as a run walks it, so a path a
// run would refuse is left out. "/" is left out (whatever the sandbox
// keeps writable there stays so), as are relative paths, which a unit's run
// would take from "/". Sorted, without repeats.
std::vector<std::string> writableDirectories(const InstanceConfig& config);

// The directory of a target as above, or nothing.
std::optional<std::string> writableDirectoryOf(std::string_view path);

// Whether name can stand between "certpull@" and ".service" as it is.
bool isUnitInstanceName(std::string_view name);

// A drop-in for a unit that makes the directories writable, if they exist
// when it starts ("-"). A directory systemd could not take back as written (a
// quote, a backslash, a control character) goes in as a comment saying so.
// `source` names what it was made from.
std::string dropInText(std::string_view source, const std::vector<std::string>& directories);

}  // namespace certpull::runner
