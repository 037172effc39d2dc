#include "config/target_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "install/path_walk.h"
#include "util/handle.h"
#include "util/path_text.h"
#include "util/unique_fd.h"

namespace certpull::runner {
namespace {

// The levels still to be made, as the kernel resolves them once they are:
// a ".." takes back the level before it. Nothing when one would leave the
// directory the walk reached, which it never judged.
std::optional<std::vector<std::string_view>> madeLevels(const std::vector<std::string>& missing) {
    std::vector<std::string_view> levels;
    for (const std::string& level : missing) {
        if (level != "..") {
            levels.push_back(level);
        } else if (levels.empty()) {
            return std::nullopt;
        } else {
            levels.pop_back();
        }
    }
    return levels;
}

// The directory a walk reached, by the path the kernel gives its
// descriptor now, and the levels below it still to be made.
std::optional<TargetDirectory> reached(const WalkedPath& walked) {
    const std::string link = "/proc/self/fd/" + std::to_string(walked.directory.get());
    std::array<char, PATH_MAX> buffer;
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) == buffer.size()) return std::nullopt;
    std::string directory(buffer.data(), static_cast<std::size_t>(length));
    // Removed meanwhile, or no path of this mount namespace.
    if (!directory.starts_with('/') || directory.ends_with(" (deleted)")) return std::nullopt;
    const std::optional<std::vector<std::string_view>> made = madeLevels(walked.missing);
    if (!made) return std::nullopt;
    for (const std::string_view level : *made) {
        if (!directory.ends_with('/')) directory += '/';
        directory.append(level);
    }
    return TargetDirectory{std::move(directory), !walked.missing.empty()};
}

// The directories' walks kept at once, each holding a descriptor: far below
// the 1,024 a process may have open at boot, whatever the instances' number.
constexpr std::size_t keptWalks = 128;

// A directory's names are listed once this many of its targets were looked
// up one by one, and not at all past maxListed entries, where looking each
// target up costs less.
constexpr int listedAfter = 8;
constexpr std::size_t maxListed = 65536;

// The names in the directory `fd` that are not regular files (links above
// all), or nothing when it cannot be read whole or holds more than maxListed.
std::optional<std::unordered_set<std::string>> unusualNames(int fd) {
    UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return std::nullopt;
    const Handle<DIR, ::closedir> directory(::fdopendir(own.get()));
    if (!directory) return std::nullopt;
    own.release();
    std::unordered_set<std::string> names;
    std::size_t seen = 0;
    errno = 0;
    // Ends with the directory's last entry or at maxListed.
    while (const dirent* entry = ::readdir(directory.get())) {
        if (++seen > maxListed) return std::nullopt;
        if (entry->d_type != DT_REG) names.emplace(entry->d_name);
    }
    if (errno != 0) return std::nullopt;
    return names;
}

Owners ownersOf(Writer writer) {
    return writer == Writer::metrics ? Owners::anyDirectory : Owners::trusted;
}

}  // namespace

struct TargetJudge::Walks {
    struct Shared {
        std::optional<WalkedPath> walked;
        std::optional<TargetDirectory> found;
        int lookedUp = 0;  // targets looked up one by one
        std::optional<std::unordered_set<std::string>> unusual;
    };
    std::map<std::pair<std::string, Writer>, Shared> byDirectory;
};

TargetJudge::TargetJudge() : walks_(std::make_unique<Walks>()) {}
TargetJudge::~TargetJudge() = default;

std::optional<TargetDirectory> TargetJudge::directoryOf(const std::string& target, Writer writer) {
    if (!target.starts_with('/')) return std::nullopt;
    const std::string_view name = lastPiece(target);
    std::pair<std::string, Writer> key{beforeLastPiece(target), writer};
    auto entry = walks_->byDirectory.find(key);
    if (entry == walks_->byDirectory.end()) {
        if (walks_->byDirectory.size() >= keptWalks) walks_->byDirectory.clear();
        entry = walks_->byDirectory.emplace(std::move(key), Walks::Shared{}).first;
        auto walked = walkDirectory(entry->first.first, Levels::check, ownersOf(writer));
        if (walked) {
            entry->second.found = reached(*walked);
            entry->second.walked = std::move(*walked);
        }
    }
    Walks::Shared& shared = entry->second;
    if (!shared.walked || !shared.found) return std::nullopt;
    // Below a level still to be made, the name is judged once it is made.
    if (!shared.walked->missing.empty()) return shared.found;
    // The target's own name matters here only for where it leads: no file
    // yet, or a regular one, is written in the directory walked; a link
    // leads elsewhere.
    if (!name.empty() && name != "." && name != ".." && !shared.walked->sticky) {
        const std::string own(name);
        if (!shared.unusual && ++shared.lookedUp == listedAfter) {
            shared.unusual = unusualNames(shared.walked->directory.get());
        }
        if (shared.unusual) {
            if (!shared.unusual->contains(own)) return shared.found;
        } else {
            struct statx info {};
            const int found = ::statx(shared.walked->directory.get(), own.c_str(),
                                      AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info);
            if ((found != 0 && errno == ENOENT) || (found == 0 && S_ISREG(info.stx_mode))) {
                return shared.found;
            }
        }
    }
    // A link leads elsewhere, and the rest is for the whole walk to judge.
    const auto walked = walkPath(target, Levels::check, ownersOf(writer));
    if (!walked) return std::nullopt;
    return reached(*walked);
}

}  // namespace certpull::runner
