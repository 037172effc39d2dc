#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

// One target's new content, made ready so that putting it in place cannot
// fail half way: it sits fully written and synced in a temporary file beside
// the real target (the end of the link chain when the path is a link), with
// the old file's owner and mode, or `perm` reduced by the umask for a new one.
// The temporary file is 0600 until it has its final mode, so a key is never
// open to others while it waits.
//
// A target that cannot be replaced whole (not a regular file, more than one
// hard link, a mount point, a directory that refuses new files, an owner that
// cannot be given) is instead written in place on commit.
//
// An uncommitted temporary file is removed when the object goes away.
// Every error is the full write message, naming the path as the option holds it.
class PendingFile {
  public:
    static Result<PendingFile> prepare(const std::string& path, std::string_view content,
                                       mode_t perm);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // True when commit writes the target where it stands.
    bool inPlace() const { return temporary_.empty(); }

    // Renames the temporary file over the target, or writes in place. A
    // refused rename (a bind-mounted file, say) falls back to writing in place.
    Status commit();

    // Makes a rename done by commit durable; nothing to do otherwise.
    Status syncDirectory() const;

  private:
    PendingFile(std::string path, std::string_view content, mode_t perm);
    void discard();

    std::string path_;       // as the option holds it
    std::string content_;    // kept for an in-place write
    mode_t perm_;            // for a file that does not exist yet
    std::string temporary_;  // empty when written in place
    std::string directory_;  // holds the temporary file and the real target
    std::string target_;     // the real file the temporary one replaces
    bool renamed_ = false;
};

}  // namespace certpull
