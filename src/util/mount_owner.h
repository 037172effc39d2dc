#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace certpull {

// Why the file system `fd` is on cannot be taken at its word, or nothing
// when it can: a FUSE file system reports whatever owners and modes its
// maker's daemon says, so one made by a user other than root or the
// effective user is refused ("on a FUSE mount of uid <n>"), as is one whose
// maker cannot be found. Other file systems cost one fstatfs.
std::optional<std::string> untrustedMount(int fd);

// The same judgement of the mount with that id (statx's stx_mnt_id), from
// the mount table alone, so that nothing asks the file system mounted there,
// whose daemon may never answer. A mount the table does not hold (one of
// another mount namespace, reached through /proc) passes here and is left
// to untrustedMount.
std::optional<std::string> untrustedMountOf(std::uint64_t mountId);

// The name of a pseudo file system, whose files' text the kernel makes up
// from what processes do (procfs, sysfs and the like), for statfs's f_type;
// nothing for one that holds files as written.
std::optional<std::string_view> pseudoFileSystem(std::int64_t type);

}  // namespace certpull
