/*
 * Tests the reload runner: how a command line splits into a program and arguments, how commands
 * joined by " && " run in order until the first failure, how PATH lookup and start errors read,
 * and what the child's output, environment and descriptors look like. Shell scripts written into
 * each test's tree, usually with PATH pointed at it, give each case a known output and exit.
 * reloaded() gathers a run's captured output and prefixed error together. expectRun() checks each
 * case against both reload and programsFound, so the two must agree on which programs cannot be
 * started.
 */
#include "install/reload.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support.h"
#include "util/output_buffer.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

namespace fs = std::filesystem;

using test::makeFile;
using test::substitute;

// Every error reload returns begins with this text, and expectRun compares against it followed by
// the case's own error text.
const std::string failure = "重启nginx命令执行失败 error:";

// The commands' output, and the error's full message when they failed.
struct RunResult {
    OutputBuffer output;
    std::optional<std::string> error;
};

// Output is kept whether or not the run fails, and the error is moved out only on failure, so a
// nullopt error means the run succeeded.
RunResult reloaded(std::string_view cmd) {
    RunResult result;
    if (Status ran = reload(cmd, result.output); !ran) result.error = std::move(ran.error());
    return result;
}

// A real program: the kernel starts its #! interpreter, no shell of ours.
std::string script(const fs::path& path, const std::string& body) {
    // Mode 0755 lets exec accept the file, and the returned string lets a caller use the absolute
    // path directly as a cmd.
    makeFile(path, "#!/bin/sh\n" + body, fs::perms(0755));
    return path.string();
}

struct SplitCase {
    std::string text;
    Command expected;
};

// Only the single space character separates. Two spaces give an empty argument, a leading space
// gives an empty program, and "&&" with no spaces stays inside an argument. Quotes are kept as
// literal characters and a tab is not a separator. "" gives an empty program with no arguments,
// while " " gives an empty program with one empty argument.
TEST(CommandTest, SplitsAtEverySingleSpace) {
    const SplitCase cases[] = {
        {"nginx -t", {"nginx", {"-t"}}},
        {"systemctl restart nginx", {"systemctl", {"restart", "nginx"}}},
        {"nginx  -s reload", {"nginx", {"", "-s", "reload"}}},
        {"nginx -t&&nginx -s reload", {"nginx", {"-t&&nginx", "-s", "reload"}}},
        {"a -x ", {"a", {"-x", ""}}},
        {" b", {"", {"b"}}},
        {" ", {"", {""}}},
        {"", {"", {}}},
        {"sh -c 'nginx -s reload'", {"sh", {"-c", "'nginx", "-s", "reload'"}}},
        {"a\tb", {"a\tb", {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(command(c.text), c.expected) << '"' << c.text << '"';
}

// Each test runs in its own temporary tree, "{root}" in the cases below.
class ReloadTest : public test::TempTreeTest {};

struct RunCase {
    std::string cmd;
    std::string output;
    std::optional<std::string> error;  // the run error's text, after the fixed prefix
};

// Runs the case, and asks programsFound first: it names the program a run
// could not start, as the run does, and passes every other cmd (a file the
// kernel cannot execute is the kernel's to judge).
void expectRun(const RunCase& c, const std::string& root) {
    const std::string cmd = substitute(c.cmd, "{root}", root);
    // programsFound is asked about the same substituted cmd before it runs, so both see the same
    // tree and PATH.
    const Status found = programsFound(cmd);
    const RunResult result = reloaded(cmd);
    EXPECT_EQ(result.output.view(), substitute(c.output, "{root}", root)) << cmd;
    if (c.error) {
        const std::string error = substitute(*c.error, "{root}", root);
        EXPECT_EQ(result.error, failure + error) << cmd;
        // A case counts as unstarted when its error comes from lookup ("exec: ", which includes
        // "exec: no command") or from starting the file ("fork/exec "). Exec format error is left
        // out because only the kernel finds it, on exec. For those cases programsFound must return
        // the run's exact text, and for every other failure it must say found. For example, "exit
        // status 1" expects found, while "fork/exec {root}/missing: no such file or directory"
        // expects that same text.
        const bool unstarted = (error.starts_with("exec: ") || error.starts_with("fork/exec ")) &&
                               !error.ends_with("exec format error");
        EXPECT_EQ(found ? "found" : found.error(), unstarted ? error : "found") << cmd;
    } else {
        EXPECT_EQ(result.error, std::nullopt) << cmd;
        EXPECT_TRUE(found) << cmd << ": " << found.error();
    }
}

// One table for what a command line runs: where it splits (PATH holds only
// the tree, so "show" is the script there) and how each run error reads.
TEST_F(ReloadTest, SplitsAtSpacedSeparatorsAndStopsAtTheFirstRunError) {
    // "plain" has mode 0644 and so cannot be executed. "garbage" is executable, but the kernel
    // refuses its content with exec format error, as its case below expects.
    const fs::path d = root_;
    script(d / "show", "for a; do printf '[%s]' \"$a\"; done; echo\n");
    script(d / "ok", "echo ok\n");
    script(d / "fail", "echo failing; exit 1\n");
    script(d / "killed", "echo dying; kill -9 $$\n");
    script(d / "realtime", "kill -40 $$\n");
    script(d / "marker", "echo must not run\n");
    script(d / "mixed", "echo 1; echo 2 >&2; echo 3; echo 4 >&2\n");
    script(d / "stdin", "if read line; then echo data; else echo eof; fi\n");
    makeFile(d / "plain", "#!/bin/sh\necho no\n", fs::perms(0644));
    makeFile(d / "garbage", std::string("\x7f\x01garbage\0\n", 11), fs::perms(0755));
    // PATH holds only the tree, so bare names such as "show" resolve to these scripts and to
    // nothing else.
    const test::EnvironmentGuard path("PATH", root_);
    // " && " needs a space on each side. "show -x  &&  show" therefore splits into "show -x "
    // (arguments -x and "") and " show", whose empty program ends the run after the first
    // command's output. Shell characters reach the program as plain arguments. A nonzero exit or a
    // kill stops the run before "marker". The "mixed" case expects stderr interleaved with stdout
    // in write order, and the "stdin" case expects end of input.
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
        {"{root}/ok && {root}/ok", "ok\nok\n", std::nullopt},
        {"{root}/ok && {root}/fail && {root}/marker", "ok\nfailing\n", "exit status 1"},
        {"{root}/killed && {root}/marker", "dying\n", "signal: killed"},
        {"{root}/realtime", "", "signal 40"},
        {"{root}/mixed", "1\n2\n3\n4\n", std::nullopt},
        {"{root}/stdin", "eof\n", std::nullopt},
        {"{root}/ok && {root}/plain", "ok\n", "fork/exec {root}/plain: permission denied"},
        {"{root}/garbage", "", "fork/exec {root}/garbage: exec format error"},
        {"{root}/missing", "", "fork/exec {root}/missing: no such file or directory"},
    };
    for (const auto& c : cases) expectRun(c, root_);
}

// The command that ended a run and how it ended are told as values, and
// where its own output begins.
TEST_F(ReloadTest, TellsWhichCommandFailedAndHow) {
    const fs::path d = root_;
    script(d / "ok", "echo ok\n");
    script(d / "fail", "echo failing; exit 3\n");
    script(d / "killed", "kill -9 $$\n");
    const test::EnvironmentGuard path("PATH", root_);
    const std::string root = root_;
    // Each fault gives the failing command as written, its exit code when it exited, the message,
    // and the output offset where that command's output begins. The first command's "ok\n" is 3
    // bytes, so a later failure starts at 3, while a failing first command starts at 0.
    const struct {
        std::string cmd;
        std::optional<CommandFault> fault;
    } cases[] = {
        {"ok && ok", std::nullopt},
        {"ok && fail -t && ok", CommandFault{"fail -t", 3, "exit status 3", 3}},
        {"killed", CommandFault{"killed", std::nullopt, "signal: killed", 0}},
        {"ok && ", CommandFault{"", std::nullopt, "exec: no command", 3}},
        {"ok && " + root + "/missing x",
         CommandFault{root + "/missing x", std::nullopt,
                      "fork/exec " + root + "/missing: no such file or directory", 3}},
    };
    for (const auto& c : cases) {
        OutputBuffer output;
        const auto ran = runCommands(c.cmd, output);
        // Success maps to nullopt, so both outcomes are checked with one comparison.
        EXPECT_EQ(ran ? std::nullopt : std::optional(ran.error()), c.fault) << c.cmd;
    }
}

TEST_F(ReloadTest, LooksUpNamesAlongPath) {
    const fs::path d = root_;
    script(d / "a" / "prog", "echo a\n");
    script(d / "b" / "prog", "echo b\n");
    fs::create_directories(d / "c" / "prog");
    makeFile(d / "d" / "prog", "#!/bin/sh\necho d\n", fs::perms(0644));
    // The working directory is a/, whose executable prog prints "a", so any lookup resolved
    // against the current directory would visibly run it.
    const test::WorkingDirectoryGuard cwd(d / "a");

    // A match under a relative PATH entry (".", an empty entry, "../a") is refused with this
    // message instead of being run, even when a later entry also has prog.
    const std::string relative =
        "exec: \"prog\": cannot run executable found relative to current directory";
    const std::string notFound = "exec: \"prog\": executable file not found in $PATH";
    struct PathCase {
        std::optional<std::string> path;
        RunCase run;
    };
    // A directory named prog (c) and a non-executable prog (d) are skipped in favour of b. An
    // empty or unset PATH finds nothing, unlike an empty entry beside others. A name containing a
    // slash bypasses PATH. A quote in the name is escaped inside the message.
    const PathCase cases[] = {
        {".:{root}/b", {"prog -s reload", "", relative}},
        {"{root}/b:.", {"prog -s reload", "b\n", std::nullopt}},
        {":{root}/b", {"prog", "", relative}},
        {"../a:{root}/b", {"prog", "", relative}},
        {"{root}/b:", {"prog", "b\n", std::nullopt}},
        {"{root}/c:{root}/d:{root}/b", {"prog", "b\n", std::nullopt}},
        {"{root}/c:{root}/d", {"prog", "", notFound}},
        {"", {"prog", "", notFound}},
        {std::nullopt, {"prog", "", notFound}},
        {std::nullopt, {"./prog", "a\n", std::nullopt}},
        {"", {"{root}/b/prog", "b\n", std::nullopt}},
        {"{root}/b", {"no\"such", "", "exec: \"no\\\"such\": executable file not found in $PATH"}},
    };
    for (const auto& c : cases) {
        // A nullopt value leaves PATH unset for that case.
        const test::EnvironmentGuard path(
            "PATH", c.path ? std::optional(substitute(*c.path, "{root}", root_)) : c.path);
        SCOPED_TRACE(c.path.value_or("(unset)"));
        expectRun(c.run, root_);
    }
}

TEST_F(ReloadTest, PassesTheNameAsWrittenAsArgumentZero) {
    // ls names itself by its argument zero in its messages.
    const test::EnvironmentGuard path("PATH", "/usr/bin:/bin");
    // Since argv[0] is "ls" as written, the messages must start with "ls: ". The run fails with
    // ls's own exit status of 2.
    const RunResult result = reloaded("ls /nonexistent-certpull-reload");
    EXPECT_TRUE(result.output.view().starts_with("ls: ")) << result.output.view();
    EXPECT_EQ(result.error, failure + "exit status 2");
}

TEST_F(ReloadTest, PassesARepeatedVariableOnceWithItsLastValue) {
    // The child's environment must hold CERTPULL_TWICE once, with the later value. env's output
    // lists CERTPULL_OTHER first even though CERTPULL_TWICE came first here.
    const test::WholeEnvironmentGuard env(
        {"CERTPULL_TWICE=first", "CERTPULL_OTHER=x", "CERTPULL_TWICE=second"});
    const RunResult result = reloaded("/usr/bin/env");
    EXPECT_EQ(result.output.view(), "CERTPULL_OTHER=x\nCERTPULL_TWICE=second\n");
    EXPECT_EQ(result.error, std::nullopt);
}

TEST_F(ReloadTest, KeepsTensOfMegabytesUnchanged) {
    const std::string line = "0123456789abcde\n";
    // 50 MiB is a whole multiple of the 16-byte line (3276800 lines), so the expected text ends on
    // a full line.
    const std::size_t size = 50 * 1024 * 1024;
    const std::string big =
        script(root_ + "/big", "yes 0123456789abcde | head -c " + std::to_string(size) + "\n");
    const RunResult result = reloaded(big);
    EXPECT_EQ(result.error, std::nullopt);
    ASSERT_EQ(result.output.view().size(), size);
    std::string expected;
    expected.reserve(size);
    while (expected.size() < size) expected += line;
    // EXPECT_TRUE on == keeps a mismatch from printing 50 MiB of text.
    EXPECT_TRUE(result.output.view() == expected);
}

TEST_F(ReloadTest, StopsWaitingForAPipeHeldByABackgroundProcess) {
    struct HolderCase {
        std::string name;
        std::string holder;  // what the background process does with the pipe
        std::regex output;
    };
    const HolderCase cases[] = {
        {"silent", "exec sleep 60", std::regex("before\n")},
        {"quiet", "sleep 0.3; echo within; exec sleep 60", std::regex("before\nwithin\n")},
        // Never quiet for long, and it stops on its own well after the bound.
        {"busy", "i=0; while [ $i -lt 1500 ]; do echo x; sleep 0.01; i=$((i+1)); done",
         std::regex("before\n(x\n)+")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fs::path(root_) / c.name;
        fs::create_directory(dir);
        const fs::path pidFile = dir / "holder.pid";
        const std::string leaves =
            script(dir / "leaves",
                   "echo before\n(" + c.holder + ") &\necho $! > " + pidFile.string() + "\n");
        const auto start = std::chrono::steady_clock::now();
        const RunResult result = reloaded(leaves);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The pid is read from the file the script wrote and stays 0 if nothing was read. The
        // holder is killed so it does not outlive the case.
        pid_t holder = 0;
        std::ifstream(pidFile) >> holder;
        if (holder > 0) ::kill(holder, SIGKILL);

        EXPECT_LT(elapsed, std::chrono::seconds(10));
        const std::string output(result.output.view());
        EXPECT_TRUE(std::regex_match(output, c.output)) << output;
        EXPECT_EQ(result.error, std::nullopt);
    }
}

TEST_F(ReloadTest, ChildInheritsNoOtherDescriptor) {
    // Left open across exec on purpose, as careless code elsewhere might.
    UniqueFd stray(::open("/dev/zero", O_RDONLY));
    // stray is opened without O_CLOEXEC, so it would survive into the child unless reload closes
    // it.
    ASSERT_TRUE(stray);
    const std::string lister = script(root_ + "/fds", "exec ls -l /proc/self/fd\n");
    const RunResult result = reloaded(lister);
    ASSERT_EQ(result.error, std::nullopt) << result.output.view();

    std::map<int, std::string> targets;
    // ls -l prints each descriptor as "N -> target", which fills a map from descriptor number to
    // target.
    std::istringstream lines{std::string(result.output.view())};
    const std::regex entry(R"( (\d+) -> (.*)$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) targets[std::stoi(match[1])] = match[2];
    }
    // stdin is the null device, which is why the "stdin" script reads end of input. stdout and
    // stderr share one pipe, which keeps "mixed" output in write order.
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
