#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/output_buffer.h"
#include "util/result.h"

namespace certpull {

// A started child program. It is waited for exactly once; one abandoned while
// still running is killed and reaped, so no run leaves a zombie or a stray
// program behind.
class ChildProcess {
  public:
    // Starts the program at path, without a shell, with the given argument
    // list (argument zero included) and environment. Its standard input is
    // input, its standard output and standard error are output; it inherits
    // no other descriptor. The error is "fork/exec <path>: <reason>".
    static Result<ChildProcess> start(const std::string& path, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, int input, int output);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The wait status once the program has ended, without blocking.
    Result<std::optional<int>> poll();
    // Blocks until the program has ended and returns its wait status.
    Result<int> wait();

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    Result<std::optional<int>> reap(int flags);

    pid_t pid_ = -1;  // -1 once reaped
};

// How long the output pipe may stay open after the program has exited: a
// background process the program left behind may hold it for ever.
inline constexpr std::chrono::seconds outputGraceTime{2};

// Appends everything the child writes to the pipe's read end to output while
// it runs, waits for it, then reads on until end of file or for at most
// outputGraceTime more. Returns the child's wait status; an error (the output
// cannot grow, the child cannot be waited for) leaves the child to be killed.
Result<int> collectOutput(int readEnd, ChildProcess& child, OutputBuffer& output);

// The run error's text for a program that could not be started, as
// ChildProcess::start gives it.
std::string startFault(const std::string& path, int error);

// Judges a child's wait status: success for exit status 0, otherwise the run
// error's text ("exit status 1", "signal: killed").
Status childStatus(int waitStatus);

// The environment a child gets: every "NAME=value" entry of env, but a name
// that occurs more than once only once, with its last value, at the place of
// that last occurrence.
std::vector<std::string> childEnvironment(char* const* env);

}  // namespace certpull
