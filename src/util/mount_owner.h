#pragma once

#include <optional>
#include <string>

namespace certpull {

// Why the file system `fd` is on cannot be taken at its word, or nothing
// when it can: a FUSE file system reports whatever owners and modes its
// maker's daemon says, so one made by a user other than root or the
// effective user is refused ("on a FUSE mount of uid <n>"), as is one whose
// maker cannot be found. Other file systems cost one fstatfs.
std::optional<std::string> untrustedMount(int fd);

}  // namespace certpull
