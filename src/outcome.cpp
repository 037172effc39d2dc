#include "outcome.h"

#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace certpull {

bool writeOutcome(int fd, const RunResult& result) {
    const std::string_view message = result.error ? std::string_view(*result.error) : successWord;
    const std::string_view output = result.output.view();
    std::array<iovec, 4> parts = {{
        {const_cast<char*>(output.data()), output.size()},
        {const_cast<char*>(" "), 1},
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>("\n"), 1},
    }};
    iovec* next = parts.data();
    int left = static_cast<int>(parts.size());
    while (left > 0) {
        const ssize_t written = ::writev(fd, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto done = static_cast<size_t>(written);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

}  // namespace certpull
