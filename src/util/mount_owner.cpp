#include "util/mount_owner.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace certpull {

namespace {

// Far above the mount table of any host; a longer one is not read whole.
constexpr std::size_t mountTableBound = 16 * 1024 * 1024;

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

template <class Number>
std::optional<Number> numberAt(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The user_id= of the mount with that id: its line starts with the id, and
// the super block's options follow the fields after " - ".
std::optional<std::uint64_t> fuseMaker(std::uint64_t mountId) {
    const std::optional<std::string> table = mountTable();
    if (!table) return std::nullopt;
    std::string_view rest = *table;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (numberAt<std::uint64_t>(line) != mountId) continue;
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) return std::nullopt;
        std::string_view fields = line.substr(separator + 3);
        // The file system type, the source, then the options.
        for (int skip = 0; skip < 2; ++skip) {
            const std::size_t space = fields.find(' ');
            if (space == std::string_view::npos) return std::nullopt;
            fields.remove_prefix(space + 1);
        }
        for (std::string_view options = fields; !options.empty();) {
            const std::size_t comma = options.find(',');
            const std::string_view option = options.substr(0, comma);
            if (option.starts_with("user_id=")) {
                return numberAt<std::uint64_t>(option.substr(8));
            }
            if (comma == std::string_view::npos) break;
            options.remove_prefix(comma + 1);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> untrustedMount(int fd) {
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0) return "on a file system that cannot be checked";
    if (system.f_type != FUSE_SUPER_MAGIC) return std::nullopt;
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 ||
        (info.stx_mask & STATX_MNT_ID) == 0) {
        return "on a FUSE mount whose maker cannot be found";
    }
    const std::optional<std::uint64_t> maker = fuseMaker(info.stx_mnt_id);
    if (!maker) return "on a FUSE mount whose maker cannot be found";
    if (*maker != 0 && *maker != ::geteuid()) {
        return "on a FUSE mount of uid " + std::to_string(*maker);
    }
    return std::nullopt;
}

}  // namespace certpull
