#include "install/program_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "install/child_environment.h"
#include "install/child_output.h"
#include "install/child_process.h"
#include "install/child_status.h"
#include "install/program_path.h"
#include "util/system_error.h"
#include "util/unique_fd.h"

extern char** environ;

namespace certpull {
namespace {

struct OutputPipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// A pipe of the largest size an unprivileged process may ask for by default,
// so a program that prints a lot is drained in few reads and wakeups. Where
// the system refuses, the default size serves as well.
constexpr int pipeSize = 1024 * 1024;

Result<OutputPipe> openPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("pipe2: " + errnoText(errno));
    ::fcntl(ends[0], F_SETPIPE_SZ, pipeSize);
    return OutputPipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::vector<std::string> argumentList(const Command& command) {
    std::vector<std::string> argv;
    argv.reserve(command.args.size() + 1);
    argv.push_back(command.name);  // argument zero as written, not the resolved path
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    return argv;
}

}  // namespace

Status runProgram(const Command& command, OutputBuffer& output) {
    auto path = resolveProgram(command.name);
    if (!path) return fail(std::move(path.error()));

    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input) return fail("open /dev/null: " + errnoText(errno));
    auto pipe = openPipe();
    if (!pipe) return fail(std::move(pipe.error()));

    auto child = ChildProcess::start(*path, argumentList(command), childEnvironment(environ),
                                     input.get(), pipe->writeEnd.get());
    if (!child) return fail(std::move(child.error()));
    // The child has its own copies; with ours closed, end of file means the
    // child and anything it left behind have let go of the pipe.
    pipe->writeEnd.reset();
    input.reset();

    auto status = collectOutput(pipe->readEnd.get(), *child, output);
    if (!status) return fail(std::move(status.error()));
    return childStatus(*status);
}

}  // namespace certpull
