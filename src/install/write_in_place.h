#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

// Writes every byte of `content` to `fd`, continuing partial and interrupted
// writes. Returns 0, or the errno of the write that stopped it.
int writeAll(int fd, std::string_view content);

// Rewrites `path` where it stands: opened write-only, created with `perm`
// (reduced by the umask) when missing, truncated, written, closed. Follows a
// link to its target; an existing file keeps its owner and mode. A failure
// part way leaves the file partly written, so this is only for files that
// cannot be replaced whole. The error is the full write message.
Status writeInPlace(const std::string& path, std::string_view content, mode_t perm);

}  // namespace certpull
