#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace certpull::runner {

// The directory a target (a key, a certificate, a metrics file) is written
// into, as the units' sandbox must see it: the real directory its writer's
// walk reaches, named by the walk's own descriptor (never by resolving the
// text again, which its owner may have changed meanwhile), then the missing
// levels as written ("." dropped, ".." taking back a missing level). Never a
// directory above it, so never one past a mount point that is not mounted
// yet. Nothing for a relative path (a unit's run would take it from "/") or
// a path the walk refuses.
struct TargetDirectory {
    std::string directory;
    bool missing = false;  // a level of the target's path is still to be made

    bool operator==(const TargetDirectory&) const = default;
};

// Who writes a target, whose walk's rules it is judged by: certpull's write
// stage for a key or a certificate, the metrics writer for a metrics file
// (whose directory may be another user's, such as the exporter's).
enum class Writer { install, metrics };

// Judges the targets of one generator run. The targets whose paths share a
// directory share its walk and descriptor, as the instances of one run do:
// that is the directory judged, wherever its path later leads. A target that
// is a link, or a file in a sticky directory, gets a walk of its own.
class TargetJudge {
  public:
    TargetJudge();
    ~TargetJudge();
    TargetJudge(const TargetJudge&) = delete;
    TargetJudge& operator=(const TargetJudge&) = delete;

    std::optional<TargetDirectory> directoryOf(const std::string& target, Writer writer);

  private:
    struct Walks;
    std::unique_ptr<Walks> walks_;
};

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
