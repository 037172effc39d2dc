#include "install/child_output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace certpull {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t chunkSize = 64 * 1024;
// How often a running child is checked for having exited while its pipe is
// quiet; only matters when something else keeps the pipe open.
constexpr int exitCheckMillis = 100;

enum class ReadState { data, idle, end };

// Reads straight into the end of output, which grows geometrically, so the
// text is never copied apart from the reallocations.
ReadState readChunk(int fd, std::string& output) {
    ssize_t got = 0;
    const std::size_t old = output.size();
    output.resize_and_overwrite(old + chunkSize, [&](char* data, std::size_t) {
        got = ::read(fd, data + old, chunkSize);
        return old + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got > 0) return ReadState::data;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return ReadState::idle;
    // A read error on our own pipe leaves nothing more to read: treat it as
    // the end of the output.
    return ReadState::end;
}

ReadState readSome(int fd, std::string& output, int timeoutMillis) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, timeoutMillis);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return ReadState::idle;
    if (ready < 0 || (entry.revents & POLLNVAL) != 0) return ReadState::end;
    return readChunk(fd, output);  // also for POLLHUP: read then sees end of file
}

void readUntilEndOrDeadline(int fd, std::string& output, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        if (readSome(fd, output, static_cast<int>(left.count())) == ReadState::end) return;
    }
}

}  // namespace

Result<int> collectOutput(int readEnd, ChildProcess& child, std::string& output) {
    for (;;) {
        if (readSome(readEnd, output, exitCheckMillis) == ReadState::end) return child.wait();
        auto status = child.poll();
        if (!status) return fail(std::move(status.error()));
        if (*status) {
            readUntilEndOrDeadline(readEnd, output, Clock::now() + outputGraceTime);
            return **status;
        }
    }
}

}  // namespace certpull
