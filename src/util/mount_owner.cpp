/*
 * Decides whether the owners a FUSE file system reports can be believed, by finding the user_id=
 * of its line in /proc/self/mountinfo, and names pseudo file systems from their statfs type.
 * untrustedMount starts from an open descriptor and gets the mount id from statx, while
 * untrustedMountOf starts from an id and reads only the table. Both go through mountLine, which
 * picks the line by its leading id, and judgedMaker, which lets root or the effective user pass.
 */
#include "util/mount_owner.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/unique_fd.h"

namespace certpull {

namespace {

// Far above the mount table of any host; a longer one is not read whole.
constexpr std::size_t mountTableBound = 16 * 1024 * 1024;

// Reads in chunks until end of file; EINTR retries the read, while any other error or a table past
// the bound gives nothing, so callers treat a huge table as unreadable.
std::optional<std::string> mountTable() {
    const UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char chunk[16384];
    while (text.size() <= mountTableBound) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

// Parses the leading decimal number and ignores what follows, so a mountinfo line yields its mount
// id; nothing when text starts with no digit.
template <class Number>
std::optional<Number> numberAt(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// What the table says of one mount: its file system type and, for FUSE,
// the user_id= of its super block's options.
struct MountLine {
    std::string type;
    std::optional<std::uint64_t> maker;
};

// The line that starts with the mount's id; the file system type, the
// source and the super block's options follow the fields after " - ".
// Nothing when the table cannot be read or does not hold the mount.
std::optional<MountLine> mountLine(std::uint64_t mountId, bool& readable) {
    // readable tells the caller whether the table was read at all, which an empty result alone
    // cannot show.
    const std::optional<std::string> table = mountTable();
    readable = table.has_value();
    if (!table) return std::nullopt;
    std::string_view rest = *table;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Lines are matched on their first field alone; the first line with the id is the answer.
        if (numberAt<std::uint64_t>(line) != mountId) continue;
        MountLine found;
        const std::size_t separator = line.find(" - ");
        // A line without the separator gives an empty type and no maker: untrustedMountOf then
        // passes it as not FUSE, and untrustedMount refuses it as of unknown maker.
        if (separator == std::string_view::npos) return found;
        std::string_view fields = line.substr(separator + 3);
        const std::size_t typeEnd = fields.find(' ');
        found.type = fields.substr(0, typeEnd);
        // The source, then the options.
        for (int skip = 0; skip < 2; ++skip) {
            const std::size_t space = fields.find(' ');
            if (space == std::string_view::npos) return found;
            fields.remove_prefix(space + 1);
        }
        // Example: fields "fuse.sshfs host:/ rw,user_id=1000,group_id=1000" give type
        // "fuse.sshfs", then the options, and maker 1000. Options without user_id=, or with a
        // value that is no number, leave maker empty.
        for (std::string_view options = fields; !options.empty();) {
            const std::size_t comma = options.find(',');
            const std::string_view option = options.substr(0, comma);
            if (option.starts_with("user_id=")) {
                found.maker = numberAt<std::uint64_t>(option.substr(8));
                break;
            }
            if (comma == std::string_view::npos) break;
            options.remove_prefix(comma + 1);
        }
        return found;
    }
    return std::nullopt;
}

// "fuse", "fuseblk", and either with a daemon's subtype ("fuse.sshfs").
bool isFuseType(std::string_view type) {
    for (const std::string_view base : {std::string_view("fuse"), std::string_view("fuseblk")}) {
        // "fuseblk" fails the first base, since "blk" and not a dot follows "fuse", and matches
        // the second; "fusectl" matches neither.
        if (type == base || (type.starts_with(base) && type.substr(base.size()).starts_with('.'))) {
            return true;
        }
    }
    return false;
}

constexpr std::string_view unknownMaker = "on a FUSE mount whose maker cannot be found";

std::optional<std::string> judgedMaker(std::optional<std::uint64_t> maker) {
    // Root (0) and the effective user pass; any other uid is refused by its number.
    if (!maker) return std::string(unknownMaker);
    if (*maker != 0 && *maker != ::geteuid())
        return "on a FUSE mount of uid " + std::to_string(*maker);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> untrustedMount(int fd) {
    struct statfs system {};
    // A file system that fstatfs cannot describe is refused rather than passed.
    if (::fstatfs(fd, &system) != 0) return "on a file system that cannot be checked";
    // Only the FUSE magic leads on to the mount table; every other type passes here.
    if (system.f_type != FUSE_SUPER_MAGIC) return std::nullopt;
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 ||
        (info.stx_mask & STATX_MNT_ID) == 0) {
        return std::string(unknownMaker);
    }
    bool readable = false;
    // readable is not consulted: an unreadable table and a mount it lacks both leave line empty,
    // and judgedMaker then refuses with unknownMaker.
    const std::optional<MountLine> line = mountLine(info.stx_mnt_id, readable);
    return judgedMaker(line ? line->maker : std::nullopt);
}

std::optional<std::string> untrustedMountOf(std::uint64_t mountId) {
    bool readable = false;
    const std::optional<MountLine> line = mountLine(mountId, readable);
    // Without the table no mount can be told from another: refused.
    if (!readable) return std::string(unknownMaker);
    // A mount missing from the table, or of a type other than FUSE, passes.
    if (!line || !isFuseType(line->type)) return std::nullopt;
    return judgedMaker(line->maker);
}

std::optional<std::string_view> pseudoFileSystem(std::int64_t type) {
    // Not in <linux/magic.h>.
    constexpr std::int64_t configfsMagic = 0x62656570;
    constexpr std::int64_t fusectlMagic = 0x65735543;
    static constexpr std::array<std::pair<std::int64_t, std::string_view>, 17> kinds = {{
        {PROC_SUPER_MAGIC, "proc"},
        {SYSFS_MAGIC, "sysfs"},
        {DEBUGFS_MAGIC, "debugfs"},
        {TRACEFS_MAGIC, "tracefs"},
        {SECURITYFS_MAGIC, "securityfs"},
        {SELINUX_MAGIC, "selinuxfs"},
        {SMACK_MAGIC, "smackfs"},
        {CGROUP_SUPER_MAGIC, "cgroup"},
        {CGROUP2_SUPER_MAGIC, "cgroup2"},
        {BPF_FS_MAGIC, "bpf"},
        {EFIVARFS_MAGIC, "efivarfs"},
        {PSTOREFS_MAGIC, "pstore"},
        {BINFMTFS_MAGIC, "binfmt_misc"},
        {DEVPTS_SUPER_MAGIC, "devpts"},
        {NSFS_MAGIC, "nsfs"},
        {configfsMagic, "configfs"},
        {fusectlMagic, "fusectl"},
    }};
    // A linear search; the first equal magic gives the name.
    for (const auto& [magic, name] : kinds) {
        if (magic == type) return name;
    }
    return std::nullopt;
}

}  // namespace certpull
