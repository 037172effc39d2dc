#include "runner/report.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "runner/instance.h"
#include "util/unique_fd.h"

namespace certpull::runner {
namespace {

// The lines as writeLines writes them to a file.
std::string linesOf(const std::vector<Instance>& instances, bool journal = false,
                    bool cron = false) {
    const UniqueFd file(::memfd_create("lines", MFD_CLOEXEC));
    EXPECT_TRUE(file);
    writeLines(file.get(), instances, journal, cron);
    std::string text(4096, '\0');
    const ssize_t got = ::pread(file.get(), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

Instance instance(std::string name, Verdict verdict, std::string message = "") {
    Instance made;
    made.name = std::move(name);
    made.verdict = verdict;
    made.message = std::move(message);
    return made;
}

TEST(Report, EachVerdictItsLine) {
    std::vector<Instance> instances = {
        instance("a", Verdict::renewed),
        instance("b", Verdict::unchanged),
        instance("c", Verdict::failed, "接口返回错误 error:no"),
        instance("d", Verdict::notServed, "127.0.0.1:443 presents nothing"),
        instance("e", Verdict::configFault, "/etc/certpull/e.conf:1: not a key=value line"),
        instance("f", Verdict::wouldRenew),
        instance("g", Verdict::listed, "d, never run"),
    };
    instances[1].notes = {"state: open /s/b.json: permission denied"};
    EXPECT_EQ(linesOf(instances),
              "a: renewed\n"
              "b: unchanged (state: open /s/b.json: permission denied)\n"
              "c: failed at the request:  接口返回错误 error:no\n"
              "d: not served: 127.0.0.1:443 presents nothing\n"
              "e: configuration fault: /etc/certpull/e.conf:1: not a key=value line\n"
              "f: would renew\n"
              "g: d, never run\n");
    EXPECT_EQ(linesOf(instances, true, true),
              "<3>c: failed at the request:  接口返回错误 error:no\n"
              "<3>d: not served: 127.0.0.1:443 presents nothing\n"
              "<3>e: configuration fault: /etc/certpull/e.conf:1: not a key=value line\n"
              "f: would renew\n"
              "g: d, never run\n");
}

// A name or a text of the runner's own with a line break cannot forge a
// line; certpull's own line, output and all, stays as certpull prints it.
TEST(Report, NamesAndTheRunnersTextsStayOnTheirLine) {
    std::vector<Instance> instances = {
        instance("a\nb: renewed", Verdict::renewed),
        instance("ok", Verdict::listed, "d, last run 2026-01-01T00:00:00Z failed: x\ny"),
        instance("q", Verdict::configFault, "/c/q\x01.conf: missing key \"pem\""),
        instance("\xff", Verdict::unchanged),
        instance("kept \"as\" is", Verdict::unchanged),
    };
    instances[0].notes = {"state: open /s/a\nb.json: x"};
    EXPECT_EQ(linesOf(instances),
              "\"a\\nb: renewed\": renewed (\"state: open /s/a\\nb.json: x\")\n"
              "ok: \"d, last run 2026-01-01T00:00:00Z failed: x\\ny\"\n"
              "q: configuration fault: \"/c/q\\x01.conf: missing key \\\"pem\\\"\"\n"
              "\"\\xff\": unchanged\n"
              "kept \"as\" is: unchanged\n");
    const OutputBuffer* none = nullptr;
    Instance failing = instance("f", Verdict::failed, "重启nginx命令执行失败");
    failing.output = none;
    EXPECT_EQ(linesOf({failing}), "f: failed at the request:  重启nginx命令执行失败\n");
}

// The stage in the runner's words first, then certpull's line; in the
// journal every line of it at err, the reload's output too.
TEST(Report, AFailureNamesItsStageAndEachLineIsAnError) {
    OutputBuffer output;
    const std::string printed = "syntax is ok\ntest is successful\n";
    Result<std::span<char>> room = output.spare(printed.size());
    ASSERT_TRUE(room) << room.error();
    printed.copy(room->data(), printed.size());
    output.commit(printed.size());
    Instance reload = instance("www", Verdict::failed, "重启nginx命令执行失败 error:exit status 1");
    reload.stage = Stage::commands;
    reload.runError = "exit status 1";
    reload.output = &output;
    Instance install = instance("db", Verdict::failed, "证书写入文件失败 error:x");
    install.stage = Stage::install;
    install.notes = {"state: y"};
    const std::vector<Instance> instances = {reload, install};
    const std::string lines =
        "{0}www: failed at the reload commands, exit status 1: syntax is ok\n"
        "{0}test is successful\n"
        "{0} 重启nginx命令执行失败 error:exit status 1\n"
        "{0}db: failed at the install:  证书写入文件失败 error:x (state: y)\n";
    const auto with = [&](const std::string& prefix) {
        std::string text = lines;
        for (std::size_t at = text.find("{0}"); at != std::string::npos; at = text.find("{0}"))
            text.replace(at, 3, prefix);
        return text;
    };
    EXPECT_EQ(linesOf(instances), with(""));
    EXPECT_EQ(linesOf(instances, true), with("<3>"));
}

TEST(Report, ExitStatusTakesTheWorst) {
    struct Case {
        std::vector<Verdict> verdicts;
        int status;
    };
    const Case cases[] = {
        {{}, exitDone},
        {{Verdict::renewed, Verdict::unchanged, Verdict::wouldRenew}, exitDone},
        {{Verdict::notServed, Verdict::renewed}, exitNotServed},
        {{Verdict::notServed, Verdict::failed}, exitFailed},
        {{Verdict::failed, Verdict::configFault, Verdict::notServed}, exitUsage},
    };
    for (const Case& c : cases) {
        std::vector<Instance> instances;
        for (const Verdict verdict : c.verdicts) instances.push_back(instance("i", verdict));
        EXPECT_EQ(exitStatus(instances), c.status);
    }
}

}  // namespace
}  // namespace certpull::runner
