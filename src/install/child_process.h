#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace certpull
