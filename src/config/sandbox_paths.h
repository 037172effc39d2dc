#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace certpull::runner {

// The directory a target (a key, a certificate, a metrics file) is written
// into, as the units' sandbox must see it: the levels that exist with their
// links resolved, as systemd resolves them when it sets up the sandbox, then
// the missing levels as written ("." dropped, ".." taking back a missing
// level). Never a directory above it, so never one past a mount point that is
// not mounted yet. Nothing for a relative path (a unit's run would take it
// from "/") or a level that is no directory.
struct TargetDirectory {
    std::string directory;
    bool missing = false;  // a level of the target's path is still to be made
};
std::optional<TargetDirectory> targetDirectoryOf(std::string_view target);

// "/", /etc, /usr, /boot, /var, /var/lib and /home: never made writable as a
// whole, even for a file directly in one of them.
bool isSystemTree(std::string_view directory);

// What one unit's sandbox needs for the instances it runs.
struct SandboxPaths {
    std::vector<std::string> writable;  // directories for ReadWritePaths= and RequiresMountsFor=
    std::vector<std::string>
        toMake;  // targets whose missing levels a step before the sandbox makes
    std::vector<std::string> refused;  // system trees that were asked for, left out
    void add(const InstanceConfig& config, std::string_view instance);
    // Sorted, without repeats.
    void settle();
};

// A drop-in that makes the directories writable if they exist when the unit
// starts ("-"), has the missing ones made first by `maker` run with full
// privileges ("+", before the sandbox is set up), and waits for the mounts
// they need. `source` is the file (or directory) it was made from: systemd
// then says when that changed without a daemon-reload. A path systemd could
// not take back as written (a quote, a backslash, a control character, not
// UTF-8) goes in as a comment saying so, as does a system tree.
std::string dropInText(std::string_view source, const SandboxPaths& paths, std::string_view maker);

}  // namespace certpull::runner
