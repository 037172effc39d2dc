#include "install/reload.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/unique_fd.h"

extern char** environ;

namespace certpull {
namespace {

namespace fs = std::filesystem;

const std::string failure = "重启nginx命令执行失败 error:";

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "certpull-reload-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void writeFile(const fs::path& path, const std::string& content, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

// A real program: the kernel starts its #! interpreter, no shell of ours.
std::string script(const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body, fs::perms(0755));
    return path.string();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Sets (or, with nullopt, unsets) PATH for one test and restores it.
class PathGuard {
  public:
    explicit PathGuard(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        if (value) {
            ::setenv("PATH", value->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;
    ~PathGuard() {
        if (old_) {
            ::setenv("PATH", old_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

  private:
    std::optional<std::string> old_;
};

class CwdGuard {
  public:
    explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    ~CwdGuard() { fs::current_path(old_); }

  private:
    fs::path old_;
};

struct RunCase {
    std::string cmd;  // "{dir}" stands for the test's directory
    std::string output;
    std::optional<std::string> error;  // the run error's text, after the fixed prefix
};

void expectRun(const RunCase& c, const std::string& dir) {
    const std::string cmd = replaceAll(c.cmd, "{dir}", dir);
    const RunResult result = reload(cmd);
    EXPECT_EQ(result.output.view(), replaceAll(c.output, "{dir}", dir)) << cmd;
    if (c.error) {
        EXPECT_EQ(result.error, failure + replaceAll(*c.error, "{dir}", dir)) << cmd;
    } else {
        EXPECT_EQ(result.error, std::nullopt) << cmd;
    }
}

TEST(ReloadTest, SplitsAtSpacedSeparatorsWithoutAShell) {
    TempDir dir;
    script(dir.path() / "show", "for a; do printf '[%s]' \"$a\"; done; echo\n");
    PathGuard path(dir.path().string());
    const RunCase cases[] = {
        {"show -t && show -s reload", "[-t]\n[-s][reload]\n", std::nullopt},
        {"show a && show b && show c", "[a]\n[b]\n[c]\n", std::nullopt},
        {"show  -s reload", "[][-s][reload]\n", std::nullopt},
        {"show -t&&show -s reload", "[-t&&show][-s][reload]\n", std::nullopt},
        {"show sh -c 'nginx -s reload'", "[sh][-c]['nginx][-s][reload']\n", std::nullopt},
        {"show $HOME ; | * > x \\", "[$HOME][;][|][*][>][x][\\]\n", std::nullopt},
        {"show -x  &&  show", "[-x][]\n", "exec: no command"},
        {"show && ", "\n", "exec: no command"},
        {" && show", "", "exec: no command"},
        {" show", "", "exec: no command"},
        {" ", "", "exec: no command"},
        // Matches do not overlap: the second command is "&& show".
        {"show && && show", "\n", "exec: \"&&\": executable file not found in $PATH"},
    };
    for (const auto& c : cases) expectRun(c, dir.path().string());
}

TEST(ReloadTest, ReportsEachRunErrorAndStopsAtTheFirst) {
    TempDir dir;
    const fs::path& d = dir.path();
    script(d / "ok", "echo ok\n");
    script(d / "fail", "echo failing; exit 1\n");
    script(d / "killed", "echo dying; kill -9 $$\n");
    script(d / "realtime", "kill -40 $$\n");
    script(d / "marker", "echo must not run\n");
    script(d / "mixed", "echo 1; echo 2 >&2; echo 3; echo 4 >&2\n");
    script(d / "stdin", "if read line; then echo data; else echo eof; fi\n");
    writeFile(d / "plain", "#!/bin/sh\necho no\n", fs::perms(0644));
    writeFile(d / "garbage", std::string("\x7f\x01garbage\0\n", 11), fs::perms(0755));
    const RunCase cases[] = {
        {"{dir}/ok && {dir}/ok", "ok\nok\n", std::nullopt},
        {"{dir}/ok && {dir}/fail && {dir}/marker", "ok\nfailing\n", "exit status 1"},
        {"{dir}/killed && {dir}/marker", "dying\n", "signal: killed"},
        {"{dir}/realtime", "", "signal 40"},
        {"{dir}/mixed", "1\n2\n3\n4\n", std::nullopt},
        {"{dir}/stdin", "eof\n", std::nullopt},
        {"{dir}/ok && {dir}/plain", "ok\n", "fork/exec {dir}/plain: permission denied"},
        {"{dir}/garbage", "", "fork/exec {dir}/garbage: exec format error"},
        {"{dir}/missing", "", "fork/exec {dir}/missing: no such file or directory"},
    };
    for (const auto& c : cases) expectRun(c, d.string());
}

TEST(ReloadTest, LooksUpNamesAlongPath) {
    TempDir dir;
    const fs::path& d = dir.path();
    script(d / "a" / "prog", "echo a\n");
    script(d / "b" / "prog", "echo b\n");
    fs::create_directories(d / "c" / "prog");
    writeFile(d / "d" / "prog", "#!/bin/sh\necho d\n", fs::perms(0644));
    CwdGuard cwd(d / "a");

    const std::string relative =
        "exec: \"prog\": cannot run executable found relative to current directory";
    const std::string notFound = "exec: \"prog\": executable file not found in $PATH";
    struct PathCase {
        std::optional<std::string> path;  // "{dir}" stands for the test's directory
        RunCase run;
    };
    const PathCase cases[] = {
        {".:{dir}/b", {"prog -s reload", "", relative}},
        {"{dir}/b:.", {"prog -s reload", "b\n", std::nullopt}},
        {":{dir}/b", {"prog", "", relative}},
        {"../a:{dir}/b", {"prog", "", relative}},
        {"{dir}/b:", {"prog", "b\n", std::nullopt}},
        {"{dir}/c:{dir}/d:{dir}/b", {"prog", "b\n", std::nullopt}},
        {"{dir}/c:{dir}/d", {"prog", "", notFound}},
        {"", {"prog", "", notFound}},
        {std::nullopt, {"prog", "", notFound}},
        {std::nullopt, {"./prog", "a\n", std::nullopt}},
        {"", {"{dir}/b/prog", "b\n", std::nullopt}},
        {"{dir}/b", {"no\"such", "", "exec: \"no\\\"such\": executable file not found in $PATH"}},
    };
    for (const auto& c : cases) {
        PathGuard path(c.path ? std::optional(replaceAll(*c.path, "{dir}", d.string())) : c.path);
        SCOPED_TRACE(c.path.value_or("(unset)"));
        expectRun(c.run, d.string());
    }
}

TEST(ReloadTest, PassesTheNameAsWrittenAsArgumentZero) {
    // ls names itself by its argument zero in its messages.
    PathGuard path("/usr/bin:/bin");
    const RunResult result = reload("ls /nonexistent-certpull-reload");
    EXPECT_TRUE(result.output.view().starts_with("ls: ")) << result.output.view();
    EXPECT_EQ(result.error, failure + "exit status 2");
}

TEST(ReloadTest, PassesARepeatedVariableOnceWithItsLastValue) {
    char first[] = "CERTPULL_TWICE=first";
    char other[] = "CERTPULL_OTHER=x";
    char second[] = "CERTPULL_TWICE=second";
    char* twice[] = {first, other, second, nullptr};
    char** saved = std::exchange(environ, twice);
    const RunResult result = reload("/usr/bin/env");
    environ = saved;
    EXPECT_EQ(result.output.view(), "CERTPULL_OTHER=x\nCERTPULL_TWICE=second\n");
    EXPECT_EQ(result.error, std::nullopt);
}

TEST(ReloadTest, KeepsTensOfMegabytesUnchanged) {
    TempDir dir;
    const std::string line = "0123456789abcde\n";
    const std::size_t size = 50 * 1024 * 1024;
    const std::string big =
        script(dir.path() / "big", "yes 0123456789abcde | head -c " + std::to_string(size) + "\n");
    const RunResult result = reload(big);
    EXPECT_EQ(result.error, std::nullopt);
    ASSERT_EQ(result.output.view().size(), size);
    std::string expected;
    expected.reserve(size);
    while (expected.size() < size) expected += line;
    EXPECT_TRUE(result.output.view() == expected);
}

TEST(ReloadTest, StopsWaitingForAPipeHeldByABackgroundProcess) {
    struct HolderCase {
        std::string name;
        std::string holder;  // what the background process does with the pipe
        std::regex output;
    };
    const HolderCase cases[] = {
        {"quiet", "sleep 0.3; echo within; exec sleep 60", std::regex("before\nwithin\n")},
        // Never quiet for long, and it stops on its own well after the bound.
        {"busy", "i=0; while [ $i -lt 1500 ]; do echo x; sleep 0.01; i=$((i+1)); done",
         std::regex("before\n(x\n)+")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path pidFile = dir.path() / "holder.pid";
        const std::string leaves =
            script(dir.path() / "leaves",
                   "echo before\n(" + c.holder + ") &\necho $! > " + pidFile.string() + "\n");
        const auto start = std::chrono::steady_clock::now();
        const RunResult result = reload(leaves);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        pid_t holder = 0;
        std::ifstream(pidFile) >> holder;
        if (holder > 0) ::kill(holder, SIGKILL);

        EXPECT_LT(elapsed, std::chrono::seconds(10));
        const std::string output(result.output.view());
        EXPECT_TRUE(std::regex_match(output, c.output)) << output;
        EXPECT_EQ(result.error, std::nullopt);
    }
}

TEST(ReloadTest, ChildInheritsNoOtherDescriptor) {
    TempDir dir;
    // Left open across exec on purpose, as careless code elsewhere might.
    UniqueFd stray(::open("/dev/zero", O_RDONLY));
    ASSERT_TRUE(stray);
    const std::string lister = script(dir.path() / "fds", "exec ls -l /proc/self/fd\n");
    const RunResult result = reload(lister);
    ASSERT_EQ(result.error, std::nullopt) << result.output.view();

    std::map<int, std::string> targets;
    std::istringstream lines{std::string(result.output.view())};
    const std::regex entry(R"( (\d+) -> (.*)$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) targets[std::stoi(match[1])] = match[2];
    }
    EXPECT_EQ(targets[0], "/dev/null");
    EXPECT_TRUE(targets[1].starts_with("pipe:")) << targets[1];
    EXPECT_EQ(targets[2], targets[1]);
    // Anything else may only be the interpreter's script or ls's own listing.
    const std::regex own(R"(/proc/\d+/fd)");
    for (const auto& [fd, target] : targets) {
        if (fd <= 2) continue;
        EXPECT_TRUE(target == lister || std::regex_match(target, own)) << fd << " -> " << target;
    }
}

}  // namespace
}  // namespace certpull
