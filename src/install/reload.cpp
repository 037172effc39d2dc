#include "install/reload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "install/child_process.h"
#include "install/program_trust.h"
#include "texts/messages.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"

extern char** environ;

namespace certpull {
namespace {

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &info) == 0 &&
           !S_ISDIR(info.st_mode);
}

std::string candidate(std::string_view entry, const std::string& name) {
    if (entry.empty()) entry = ".";  // an empty entry means the current directory
    std::string path(entry);
    if (path.back() != '/') path += '/';
    return path + name;
}

}  // namespace

Result<std::string> resolveProgram(const std::string& name) {
    if (name.empty()) return fail("exec: no command");
    if (name.find('/') != std::string::npos) return name;

    const std::string entries = environmentText("PATH");
    const std::string notFound = "exec: " + quote(name) + ": executable file not found in $PATH";
    // An empty PATH has no entries at all, not one empty entry.
    if (entries.empty()) return fail(notFound);
    for (const std::string_view entry : splitKeepingEmpty(entries, ":")) {
        const std::string path = candidate(entry, name);
        if (!isExecutableFile(path)) continue;
        // The first match decides: one under a relative entry (which depends
        // on where the tool was started) is refused, not skipped.
        if (!entry.starts_with('/')) {
            return fail("exec: " + quote(name) +
                        ": cannot run executable found relative to current directory");
        }
        return path;
    }
    return fail(notFound);
}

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

// How one command ended, when it did not succeed.
struct ProgramFault {
    std::optional<int> exitCode;
    std::string runError;
};

std::unexpected<ProgramFault> unstarted(std::string runError) {
    return std::unexpected(ProgramFault{std::nullopt, std::move(runError)});
}

// Runs one command to its end, without a shell, and appends what it wrote to
// standard output and standard error to output, also when it fails. The run
// error is "exit status 1", "exec: no command" and the like.
Result<void, ProgramFault> runProgram(const Command& command, OutputBuffer& output) {
    auto path = resolveProgram(command.name);
    if (!path) return unstarted(std::move(path.error()));
    // Judged just before the start; one the run may not execute is the start's to tell.
    if (::access(path->c_str(), X_OK) == 0) {
        if (Status trusted = trustedProgram(command.name, *path); !trusted) {
            return unstarted(std::move(trusted.error()));
        }
    }

    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input) return unstarted("open /dev/null: " + errnoText(errno));
    auto pipe = openPipe();
    if (!pipe) return unstarted(std::move(pipe.error()));

    auto child = ChildProcess::start(*path, argumentList(command), childEnvironment(environ),
                                     input.get(), pipe->writeEnd.get());
    if (!child) return unstarted(std::move(child.error()));
    // The child has its own copies; with ours closed, end of file means the
    // child and anything it left behind have let go of the pipe.
    pipe->writeEnd.reset();
    input.reset();

    auto status = collectOutput(pipe->readEnd.get(), *child, output);
    if (!status) return unstarted(std::move(status.error()));
    if (Status ended = childStatus(*status); !ended) {
        std::optional<int> exitCode;
        if (WIFEXITED(*status)) exitCode = WEXITSTATUS(*status);
        return std::unexpected(ProgramFault{exitCode, std::move(ended.error())});
    }
    return {};
}

}  // namespace

Command command(std::string_view text) {
    const std::vector<std::string_view> pieces = splitKeepingEmpty(text, " ");
    return Command{std::string(pieces.front()), {pieces.begin() + 1, pieces.end()}};
}

std::vector<std::string_view> splitCommands(std::string_view cmd) {
    return splitKeepingEmpty(cmd, " && ");
}

Status programsFound(std::string_view cmd) {
    for (const std::string_view text : splitCommands(cmd)) {
        const std::string name = command(text).name;
        auto path = resolveProgram(name);
        if (!path) return fail(std::move(path.error()));
        // Along PATH only an executable file is taken; a path as written is
        // what the start would meet.
        if (::access(path->c_str(), X_OK) != 0) return fail(startFault(*path, errno));
        if (!isExecutableFile(*path)) return fail(startFault(*path, EACCES));
        if (Status trusted = trustedProgram(name, *path); !trusted) return trusted;
    }
    return {};
}

Result<void, CommandFault> runCommands(std::string_view cmd, OutputBuffer& output) {
    for (const std::string_view text : splitCommands(cmd)) {
        const std::size_t start = output.view().size();
        if (auto ran = runProgram(command(text), output); !ran) {
            return std::unexpected(CommandFault{std::string(text), ran.error().exitCode,
                                                std::move(ran.error().runError), start});
        }
    }
    return {};
}

std::string reloadMessage(std::string_view runError) {
    return std::string(messages::reloadPrefix) + std::string(runError);
}

Status reload(std::string_view cmd, OutputBuffer& output) {
    if (auto ran = runCommands(cmd, output); !ran) return fail(reloadMessage(ran.error().runError));
    return {};
}

}  // namespace certpull
