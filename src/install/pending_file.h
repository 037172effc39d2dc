#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "install/path_walk.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull {

// Removes from `directory` the temporary files a run left behind when it was
// killed before putting them in place: names of exactly the form
// .certpull-<12 of [a-z0-9]>.tmp that are regular files no run holds the
// flock of (a run holds it on its named temporary file from making it until
// the name is gone). Never follows a link; a name that cannot be checked
// stays. For a holder of the directory's lock, so that no run of its own
// is between linking and renaming an unnamed file there.
void removeStaleTemporaries(int directory);

// Whether a file put in place is synced, its directory too. A file that
// records nothing owed (the time of a run that changed nothing) need not
// outlive a power cut; either the old file or the new one is there whole.
enum class Durability { synced, unsynced };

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

// One target's new content, made ready so that putting it in place cannot
// fail half way. The target is the one a walk of the path found (see
// walkPath); every step goes through the descriptor of its directory, so a
// path swapped meanwhile cannot redirect a write or strand a file.
//
// Where the file system has unnamed temporary files, the content is written
// and synced in one that has no name until commit links it in: straight to the
// target's name for a new file, else to a temporary name that is renamed over
// the target at once. Elsewhere it waits in a named temporary file beside the
// target, removed unless committed and flocked while it has that name (see
// removeStaleTemporaries). Either way it has the old file's owner and mode,
// or `perm` reduced by the umask and never writable by group or others for a
// new one, and stays 0600 until fully written.
//
// A target that cannot be replaced whole (not a regular file, more than one
// hard link, a mount point, a directory that refuses new files, an owner that
// cannot be given) is opened now and its new size reserved where the file
// system can, then written in place on commit. A FIFO without a reader fails
// the open instead of waiting for one; in a sticky directory, so does one
// that another user put there after the walk. One whose reader stops reading
// fails the write after a minute without progress, or at once when a held
// stop signal is pending.
//
// The content must outlive the object. Every error is "op path: reason",
// naming the path as the option holds it.
class PendingFile {
  public:
    // `target` is the walk of `path` with its levels made.
    static Result<PendingFile> prepare(const std::string& path, WalkedPath target,
                                       std::string_view content, mode_t perm,
                                       Durability durability = Durability::synced);

    PendingFile(PendingFile&&) noexcept = default;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() = default;

    // True when commit writes the target where it stands.
    bool inPlace() const { return kind_ == Kind::inPlace; }

    // The real target's directory, and its text, for messages.
    int directory() const { return directory_.get(); }
    const std::string& directoryText() const { return directoryText_; }

    // Puts the new content in place. A refused rename (a bind-mounted file,
    // say) falls back to writing in place.
    Status commit();

    // Makes a rename or link done by commit durable; nothing to do otherwise.
    Status syncDirectory() const;

  private:
    enum class Kind { inPlace, unnamed, named };

    PendingFile(std::string path, std::string_view content, mode_t perm);
    Status writeTemporary(const struct statx* existing);
    Status openInPlace();
    Status writeThrough();
    Status linkUnnamed();
    void discard();

    std::string path_;           // as the option holds it
    std::string_view content_;   // the caller's text
    mode_t perm_;                // for a file that does not exist yet
    UniqueFd directory_;         // holds the real target
    std::string directoryText_;  // its path, as followed
    bool sticky_ = false;        // the directory has the sticky bit
    std::string name_;           // the real target's name in it
    bool targetExisted_ = false;
    Kind kind_ = Kind::inPlace;
    UniqueFd file_;           // the temporary file, or the target when in place
    UniqueFd temporaryLock_;  // the flock on a named temporary file, while it is named
    // Declared after the lock and the file, so it goes first: the name is
    // removed before the flock is let go.
    TemporaryName temporary_;  // a temporary name in directory_, while one exists
    std::string linkSource_;   // the unnamed file's /proc name
    std::string spareName_;    // a temporary name to link it to
    bool placed_ = false;
    Durability durability_ = Durability::synced;
};

}  // namespace certpull
