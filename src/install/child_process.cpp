#include "install/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "util/system_error.h"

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

class SpawnAttributes {
  public:
    SpawnAttributes() : error_(::posix_spawnattr_init(&attributes_)) {}
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
    }

    // The child starts with no blocked signals and every signal at its default
    // action: whatever the tool ignores or blocks is no business of the
    // programs it runs.
    int resetSignals() {
        if (error_ != 0) return error_;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int e = ::posix_spawnattr_setsigmask(&attributes_, &none); e != 0) return e;
        if (int e = ::posix_spawnattr_setsigdefault(&attributes_, &all); e != 0) return e;
        return ::posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
    int error_;
};

class SpawnFileActions {
  public:
    SpawnFileActions() : error_(::posix_spawn_file_actions_init(&actions_)) {}
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() {
        if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    }

    // Standard input from input, standard output and standard error both to
    // output, every other descriptor closed. input is placed first: it was
    // opened before output, so output can never be descriptor 0 and be lost.
    int connect(int input, int output) {
        if (error_ != 0) return error_;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, input, 0); e != 0) return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, output, 1); e != 0) return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, output, 2); e != 0) return e;
        // Closing everything above 2 also covers descriptors that others in
        // the process opened without close-on-exec.
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    int error_;
};

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::string& path,
                                         const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env, int input,
                                         int output) {
    SpawnAttributes attributes;
    SpawnFileActions actions;
    int error = attributes.resetSignals();
    if (error == 0) error = actions.connect(input, output);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the path is resolved already, and a file
    // the system cannot execute must fail rather than be handed to /bin/sh.
    // glibc reports a failed exec as the call's own result.
    if (error == 0) {
        std::vector<char*> args = pointers(argv);
        std::vector<char*> vars = pointers(env);
        error = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), args.data(),
                              vars.data());
    }
    if (error != 0) return fail("fork/exec " + path + ": " + errnoText(error));
    return ChildProcess(pid);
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

}  // namespace certpull
