#include "util/write_all.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "util/result.h"
#include "util/text.h"

namespace certpull {

namespace {

using Clock = std::chrono::steady_clock;

// Pieces handed to one write; a handful is all any caller has.
constexpr std::size_t batchPieces = 8;

// How long one wait lasts at most: a signal interrupts poll, but one that
// comes just before it starts is seen only when the wait ends.
constexpr std::chrono::milliseconds waitSlice{100};

}  // namespace

Status writeAll(int fd, std::span<const std::string_view> pieces, std::chrono::milliseconds stall,
                const std::function<bool()>& stop) {
    std::size_t next = 0;    // the first piece not wholly written
    std::size_t offset = 0;  // how much of it is
    Clock::time_point progress = Clock::now();
    for (;;) {
        while (next < pieces.size() && offset == pieces[next].size()) {
            ++next;
            offset = 0;
        }
        if (next == pieces.size()) return {};

        std::array<iovec, batchPieces> batch{};
        int count = 0;
        for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(batchPieces);
             ++i) {
            const std::string_view rest = pieces[i].substr(i == next ? offset : 0);
            if (rest.empty()) continue;
            batch[static_cast<std::size_t>(count++)] = {const_cast<char*>(rest.data()),
                                                        rest.size()};
        }
        const ssize_t written = ::writev(fd, batch.data(), count);
        if (written > 0) {
            progress = Clock::now();
            auto done = static_cast<std::size_t>(written);
            while (done > 0) {
                const std::size_t step = std::min(done, pieces[next].size() - offset);
                offset += step;
                done -= step;
                if (offset == pieces[next].size()) {
                    ++next;
                    offset = 0;
                }
            }
            continue;
        }
        // A write that takes nothing would never finish the content.
        if (written == 0) return fail(errnoText(EIO));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoText(errno));

        if (stop && stop()) return fail(errnoText(EINTR));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(progress + stall - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            return fail("no progress for " + durationText(stall));
        }
        pollfd wanted{fd, POLLOUT, 0};
        // Whatever poll says, the next write tells: ready, still full, or an error.
        ::poll(&wanted, 1, static_cast<int>(std::min(left, waitSlice).count()));
    }
}

}  // namespace certpull
