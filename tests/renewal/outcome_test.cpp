/*
 * Tests writeOutcome, which writes a command's output and then a space, a status text and a line
 * break: the success text when there was no error, the error text otherwise. A pipe cut to one
 * page, drained by a slow reader thread, forces many partial writes. A reader that closes early
 * must end the write rather than leave it hanging, with SIGPIPE ignored as in the program. The
 * allocation counter of support.h shows that a failed write whose reason cannot be allocated is
 * passed over without throwing.
 */
#include "renewal/outcome.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

// A pipe of one page, so that a long line takes many partial writes.
struct SmallPipe {
    UniqueFd read;
    UniqueFd write;
};

SmallPipe smallPipe(int writeFlags = 0) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    SmallPipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    // F_SETPIPE_SZ returns the size the kernel granted, so 4096 confirms the one-page buffer;
    // F_SETFL then replaces the write end's status flags with writeFlags.
    EXPECT_EQ(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 4096);
    EXPECT_EQ(::fcntl(pipe.write.get(), F_SETFL, writeFlags), 0);
    return pipe;
}

// Reads `piece` bytes at a time until end of file, or until `limit` bytes
// have come, then closes the read end.
std::string readSlowly(SmallPipe& pipe, std::size_t piece, std::size_t limit = SIZE_MAX) {
    std::string got;
    char buffer[16];
    while (got.size() < limit) {
        // Each read asks for the smallest of piece, the 16-byte buffer and what is left of limit;
        // with piece 5 and limit 20 that is four reads of 5 bytes.
        const std::size_t want = std::min({piece, sizeof buffer, limit - got.size()});
        const ssize_t n = ::read(pipe.read.get(), buffer, want);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // Closing the read end makes any further write fail with EPIPE, which is how the early-reader
    // test ends the write.
    pipe.read.reset();
    return got;
}

RunResult runResult(const std::string& output, std::optional<std::string> error) {
    RunResult result;
    auto room = result.output.spare(output.size());
    EXPECT_TRUE(room);
    std::copy(output.begin(), output.end(), room->begin());
    result.output.commit(output.size());
    result.error = std::move(error);
    return result;
}

// SIGPIPE ignored for one scope, as the program ignores it.
struct IgnoredSigpipe {
    void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnoredSigpipe() { std::signal(SIGPIPE, previous); }
};

TEST(Outcome, TheLineArrivesWholeThroughPartialWrites) {
    const std::string longOutput(100 * 1024 + 3, 'o');
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> error;
        std::string line;
    };
    const Case cases[] = {
        {"success without output", "", std::nullopt, " 执行成功\n"},
        {"success after output", "reloaded\n", std::nullopt, "reloaded\n 执行成功\n"},
        {"failure after long output", longOutput, "exit status 1", longOutput + " exit status 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallPipe pipe = smallPipe();
        const RunResult result = runResult(c.output, c.error);
        std::string got;
        // The reader must run while writeOutcome writes: 100 KiB cannot fit in a 4 KiB pipe, so
        // the write would block with nobody draining it.
        std::thread reader([&] { got = readSlowly(pipe, 7); });
        writeOutcome(pipe.write.get(), result);
        pipe.write.reset();
        reader.join();
        EXPECT_EQ(got.size(), c.line.size());
        EXPECT_TRUE(got == c.line);
    }
}

TEST(Outcome, AReaderThatGoesAwayEndsTheWrite) {
    const IgnoredSigpipe ignored;
    const std::string output(64 * 1024, 'o');
    SmallPipe pipe = smallPipe();
    std::string got;
    std::thread reader([&] { got = readSlowly(pipe, 5, 20); });
    writeOutcome(pipe.write.get(), output, "done");
    reader.join();
    EXPECT_EQ(got, output.substr(0, 20));
}

TEST(Outcome, AFailedWriteThatFindsNoMemoryForItsReasonIsPassedOver) {
    // A non-blocking pipe that is full takes nothing now; telling so needs
    // the first allocation, which fails.
    SmallPipe pipe = smallPipe(O_NONBLOCK);
    const std::string page(4096, 'f');
    // Fills the pipe until the non-blocking write is refused, so the next write fails at once.
    while (::write(pipe.write.get(), page.data(), page.size()) > 0) {
    }
    test::allocationsUntilFailure = 1;
    EXPECT_NO_THROW(writeOutcome(pipe.write.get(), "output", "message"));
    const long left = test::allocationsUntilFailure;
    test::allocationsUntilFailure = 0;
    EXPECT_EQ(left, 0) << "no allocation was made";
}

}  // namespace
}  // namespace certpull
