#pragma once

#include <memory>
#include <optional>
#include <string>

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

}  // namespace certpull::runner
