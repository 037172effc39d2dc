#pragma once

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace certpull {

// The start of the temporary names of the pair and the state files.
inline constexpr std::string_view installTemporaryPrefix = ".certpull-";

// The name of a temporary file beside a target: <prefix><12 of [a-z0-9]>.tmp,
// drawn at random, .certpull-<12>.tmp unless a writer has a prefix of its
// own. Exactly this pattern is what the cleaner, and the package's purge,
// take for one.
std::string drawTemporaryName(std::string_view prefix = installTemporaryPrefix);

// Whether `name` is one drawTemporaryName(prefix) could have drawn.
bool isTemporaryName(std::string_view name, std::string_view prefix = installTemporaryPrefix);

// Holds an exclusive flock on `fd`, a temporary file just made under `name`
// in `directory`, so that a run cleaning the directory leaves it alone, and
// checks that the name is still this file: a cleaner that took the name's
// lock first has removed it or is about to. False, with errno EEXIST so that
// the caller draws another name, when the file is lost that way. A file
// system without flock gives no protection, but then no cleaner can lock,
// and so none removes, either.
bool lockTemporary(int directory, const std::string& name, int fd);

// Gives a fresh temporary name to whatever `make(name)` makes, retrying a
// name that is taken. Returns the name, or nothing with errno telling why.
template <class Make>
std::optional<std::string> underNewName(std::string_view prefix, Make make) {
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string name = drawTemporaryName(prefix);
        if (make(name)) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// A temporary name in a directory, removed through the directory's
// descriptor when the object goes unless it was released (renamed over its
// target) first. The descriptor must outlive the object. A move leaves the
// source without a name.
class TemporaryName {
  public:
    TemporaryName() = default;
    TemporaryName(TemporaryName&& other) noexcept
        : directory_(other.directory_), name_(std::exchange(other.name_, std::string())) {}
    TemporaryName& operator=(TemporaryName&&) = delete;
    ~TemporaryName() { remove(); }

    // From here on name, in directory, is removed unless released.
    void hold(int directory, std::string name) noexcept {
        remove();
        directory_ = directory;
        name_ = std::move(name);
    }
    void release() noexcept { name_.clear(); }
    void remove() noexcept {
        if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
        name_.clear();
    }

    bool empty() const noexcept { return name_.empty(); }
    const char* c_str() const noexcept { return name_.c_str(); }

  private:
    int directory_ = -1;
    std::string name_;
};

// Removes from `directory` the temporary files runs left behind when they
// were killed before putting them in place: names of the pattern above, with
// `prefix`, that
// are regular files no run holds the flock of. Every run holds that flock on
// each of its temporary files for as long as the file has such a name, so
// no lock of the directory is needed. Only the run's user's own files go,
// and in a directory that user alone can write, where every name is a run
// of its own (one may have given a copy the old file's owner), any owner's;
// never another user's in a sticky directory, where anyone may create. Each
// directory is looked through once per run and prefix, whatever the number
// of targets in it. Never follows a link; a name that cannot be checked stays.
void removeStaleTemporaries(int directory, std::string_view prefix = installTemporaryPrefix);

}  // namespace certpull
