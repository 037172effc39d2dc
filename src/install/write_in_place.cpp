#include "install/write_in_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "install/write_error.h"
#include "util/unique_fd.h"

namespace certpull {

int writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing would never finish the content.
        if (written == 0) return EIO;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

Status writeInPlace(const std::string& path, std::string_view content, mode_t perm) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
    if (!fd) return fail(writeError("open", path, errno));
    const int writeErrno = writeAll(fd.get(), content);
    const int closeErrno = ::close(fd.release()) == 0 ? 0 : errno;
    // The write's error says more than the close's that follows it.
    if (writeErrno != 0) return fail(writeError("write", path, writeErrno));
    if (closeErrno != 0) return fail(writeError("close", path, closeErrno));
    return {};
}

}  // namespace certpull
