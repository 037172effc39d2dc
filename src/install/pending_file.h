#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "install/durability.h"
#include "install/path_walk.h"
#include "install/temporary_name.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull {

// How a file is written. The default is the pair's and the state's.
struct FilePolicy {
    // Whose directories the walk to it passes (see walkPath).
    Owners owners = Owners::trusted;
    // The file is given exactly the mode asked for, whatever the umask and
    // the old file's, and the run's own owner: it is made anew every time,
    // renamed over whatever has its name, never written in place.
    bool fixedMode = false;
    // The start of its temporary names (see drawTemporaryName).
    std::string_view temporaryPrefix = installTemporaryPrefix;
    // Whether runs take turns in its directory (see DirectoryLock). The
    // temporary files killed runs left there are removed either way.
    bool lockDirectory = true;
    Durability durability = Durability::synced;
};

// One target's new content, made ready so that putting it in place cannot
// fail half way. The target is the one a walk of the path found (see
// walkPath); every step goes through the descriptor of its directory, so a
// path swapped meanwhile cannot redirect a write or strand a file.
//
// Where the file system has unnamed temporary files, the content is written
// and synced in one that has no name until commit links it in: straight to the
// target's name for a new file, else to a temporary name that is renamed over
// the target at once; it is flocked from the start, so it is while it has
// that name. Elsewhere it waits in a named temporary file beside the target,
// removed unless committed and flocked while it has that name (see
// removeStaleTemporaries). Either way it has the old file's owner and mode,
// or `perm` reduced by the umask and never writable by group or others for a
// new one (exactly `perm` under a fixed mode), and stays 0600 until fully
// written.
//
// A target that cannot be replaced whole (not a regular file, more than one
// hard link, a mount point, a directory that refuses new files, an owner that
// cannot be given) is opened now and its new size reserved where the file
// system can, then written in place on commit. A FIFO without a reader fails
// the open instead of waiting for one; in a sticky directory, so does one
// that another user put there after the walk. One whose reader stops reading
// fails the write after a minute without progress, or at once when a held
// stop signal is pending. Under a fixed mode such a target, or a directory
// that refuses new files, fails the write instead.
//
// The content must outlive the object. Every error is "op path: reason",
// naming the path as the option holds it.
class PendingFile {
  public:
    // `target` is the walk of `path` with its levels made.
    static Result<PendingFile> prepare(const std::string& path, WalkedPath target,
                                       std::string_view content, mode_t perm,
                                       const FilePolicy& policy = {});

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

    // Whether commit gave the target a new name (a rename or a link), which
    // a sync of the directory makes durable.
    bool placedByName() const { return placed_; }

    // Makes a rename or link done by commit durable; nothing to do otherwise.
    Status syncDirectory() const;

    // Removes the temporary files of this file's kind that killed runs left
    // in its directory (see removeStaleTemporaries).
    void removeStaleTemporaries() const;

  private:
    enum class Kind { inPlace, unnamed, named };

    PendingFile(std::string path, std::string_view content, mode_t perm, const FilePolicy& policy);
    Status writeTemporary(const struct statx* existing);
    mode_t finalMode(const struct statx* existing) const;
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
    FilePolicy policy_;
};

}  // namespace certpull
