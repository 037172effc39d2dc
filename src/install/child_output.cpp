#include "install/child_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace certpull {
namespace {

using Clock = std::chrono::steady_clock;

// As much as a full pipe holds (see openPipe), so a busy writer is drained in
// one read.
constexpr std::size_t chunkSize = 1024 * 1024;
// How often the child is checked for having exited. The pipe's end of file
// usually says so first; this only matters when something else keeps the pipe
// open, quiet or busy.
constexpr std::chrono::milliseconds exitCheckInterval{100};

enum class ReadState { data, idle, end };

// Reads straight into the end of output, which grows without copying.
Result<ReadState> readChunk(int fd, OutputBuffer& output) {
    auto room = output.spare(chunkSize);
    if (!room) return fail(std::move(room.error()));
    const ssize_t got = ::read(fd, room->data(), room->size());
    if (got > 0) {
        output.commit(static_cast<std::size_t>(got));
        return ReadState::data;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return ReadState::idle;
    // A read error on our own pipe leaves nothing more to read: treat it as
    // the end of the output.
    return ReadState::end;
}

Result<ReadState> readSome(int fd, OutputBuffer& output, std::chrono::milliseconds timeout) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return ReadState::idle;
    if (ready < 0 || (entry.revents & POLLNVAL) != 0) return ReadState::end;
    // Ready without data is an empty pipe with no writer left: the end, seen
    // without a read, so a program that prints nothing costs no mapping.
    if ((entry.revents & POLLIN) == 0) return ReadState::end;
    return readChunk(fd, output);
}

Status readUntilEndOrDeadline(int fd, OutputBuffer& output, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {};
        auto state = readSome(fd, output, left);
        if (!state) return fail(std::move(state.error()));
        if (*state == ReadState::end) return {};
    }
}

}  // namespace

Result<int> collectOutput(int readEnd, ChildProcess& child, OutputBuffer& output) {
    auto nextCheck = Clock::now() + exitCheckInterval;
    for (;;) {
        auto state = readSome(readEnd, output, exitCheckInterval);
        if (!state) return fail(std::move(state.error()));
        if (*state == ReadState::end) return child.wait();
        // While output flows the child is looked at only now and then, not
        // after every read.
        if (*state == ReadState::data && Clock::now() < nextCheck) continue;
        nextCheck = Clock::now() + exitCheckInterval;
        auto status = child.poll();
        if (!status) return fail(std::move(status.error()));
        if (*status) {
            if (auto rest = readUntilEndOrDeadline(readEnd, output, Clock::now() + outputGraceTime);
                !rest) {
                return fail(std::move(rest.error()));
            }
            return **status;
        }
    }
}

}  // namespace certpull
