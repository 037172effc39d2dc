#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/target_directory.h"

namespace certpull::runner {

// "/", /etc, /usr, /boot, /var, /var/lib and /home: never made writable as a
// whole, even for a file directly in one of them.
bool isSystemTree(std::string_view directory);

// The step before the sandbox: `<maker> --make-directories TARGET...
// [--metrics TARGET...]`; the targets after --metrics are metrics files,
// walked as their writer walks them, the others as certpull's write stage does.
inline constexpr std::string_view makeDirectoriesOption = "--make-directories";
inline constexpr std::string_view metricsTargetsOption = "--metrics";

// What one unit's sandbox needs for the instances it runs.
struct SandboxPaths {
    std::vector<std::string> writable;  // directories for ReadWritePaths= and RequiresMountsFor=
    // Targets whose missing levels a step before the sandbox makes: keys and
    // certificates, and metrics files.
    std::vector<std::string> toMake;
    std::vector<std::string> metricsToMake;
    std::vector<std::string> refused;  // system trees that were asked for, left out
    void add(const InstanceConfig& config, std::string_view instance, TargetJudge& judge);
    // Everything `other` needs as well.
    void include(const SandboxPaths& other);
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
