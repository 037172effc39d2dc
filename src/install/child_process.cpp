#include "install/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "util/text.h"

namespace certpull {
namespace {

// posix_spawn's argument and environment arrays: pointers into the strings,
// which it only reads.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

// posix_spawn with its attributes and file actions, set up one call at a
// time. The first call that fails is kept and every later one skipped, so
// its error is the one spawn reports.
class Spawner {
  public:
    Spawner() {
        call(::posix_spawnattr_init, &attributes_);
        attributesMade_ = error_ == 0;
        call(::posix_spawn_file_actions_init, &actions_);
        actionsMade_ = error_ == 0;
    }
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;
    ~Spawner() {
        if (actionsMade_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attributesMade_) ::posix_spawnattr_destroy(&attributes_);
    }

    // The child starts with no blocked signals and every signal at its default
    // action: whatever the tool ignores or blocks is no business of the
    // programs it runs.
    void resetSignals() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        call(::posix_spawnattr_setsigmask, &attributes_, &none);
        call(::posix_spawnattr_setsigdefault, &attributes_, &all);
        call(::posix_spawnattr_setflags, &attributes_,
             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }

    // Standard input from input, standard output and standard error both to
    // output, every other descriptor closed. input is placed first: it was
    // opened before output, so output can never be descriptor 0 and be lost.
    void connect(int input, int output) {
        call(::posix_spawn_file_actions_adddup2, &actions_, input, 0);
        call(::posix_spawn_file_actions_adddup2, &actions_, output, 1);
        call(::posix_spawn_file_actions_adddup2, &actions_, output, 2);
        // Closing everything above 2 also covers descriptors that others in
        // the process opened without close-on-exec.
        call(::posix_spawn_file_actions_addclosefrom_np, &actions_, 3);
    }

    // posix_spawn, not posix_spawnp: the path is resolved already, and a file
    // the system cannot execute must fail rather than be handed to /bin/sh.
    // glibc reports a failed exec as the call's own result. The error is the
    // first of every call made, 0 when the child runs.
    int spawn(pid_t& pid, const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>& env) {
        if (error_ != 0) return error_;
        std::vector<char*> args = pointers(argv);
        std::vector<char*> vars = pointers(env);
        call(::posix_spawn, &pid, path.c_str(), &actions_, &attributes_, args.data(), vars.data());
        return error_;
    }

  private:
    template <class Function, class... Args>
    void call(Function function, Args... args) {
        if (error_ == 0) error_ = function(args...);
    }

    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
    bool attributesMade_ = false;
    bool actionsMade_ = false;
    int error_ = 0;
};

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::string& path,
                                         const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env, int input,
                                         int output) {
    Spawner spawner;
    spawner.resetSignals();
    spawner.connect(input, output);
    pid_t pid = -1;
    const int error = spawner.spawn(pid, path, argv, env);
    if (error != 0) return fail(startFault(path, error));
    return ChildProcess(pid);
}

std::string startFault(const std::string& path, int error) {
    return "fork/exec " + path + ": " + errnoText(error);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess::~ChildProcess() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

Result<std::optional<int>> ChildProcess::poll() {
    return reap(WNOHANG);
}

Result<int> ChildProcess::wait() {
    for (;;) {
        auto status = reap(0);
        if (!status) return fail(std::move(status.error()));
        if (*status) return **status;
    }
}

Result<std::optional<int>> ChildProcess::reap(int flags) {
    if (pid_ < 0) return fail("wait: " + errnoText(ECHILD));
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, flags);
    if (got == pid_) {
        pid_ = -1;
        return status;
    }
    if (got == 0 || errno == EINTR) return std::nullopt;
    pid_ = -1;  // nothing left to reap, e.g. when SIGCHLD is ignored
    return fail("wait: " + errnoText(errno));
}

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

namespace {

std::string signalText(int signal) {
    // sigdescr_np gives strsignal's untranslated description but no made-up
    // text: for real-time and unknown numbers, where strsignal would say
    // "Real-time signal N" or "Unknown signal N", it has none and the number
    // stands alone.
    const char* description = ::sigdescr_np(signal);
    if (description == nullptr || *description == '\0') return "signal " + std::to_string(signal);
    return "signal: " + lowerFirst(description);
}

}  // namespace

Status childStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        if (WEXITSTATUS(waitStatus) == 0) return {};
        return fail("exit status " + std::to_string(WEXITSTATUS(waitStatus)));
    }
    std::string text = signalText(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return fail(std::move(text));
}

std::vector<std::string> childEnvironment(char* const* env) {
    std::vector<std::string_view> entries;
    for (char* const* entry = env; *entry != nullptr; ++entry) entries.emplace_back(*entry);

    // Walk from the end so the first occurrence seen of a name is its last one.
    std::vector<std::string> result;
    std::unordered_set<std::string_view> seen;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const std::string_view name = entry->substr(0, entry->find('='));
        if (seen.insert(name).second) result.emplace_back(*entry);
    }
    std::reverse(result.begin(), result.end());
    return result;
}

}  // namespace certpull
