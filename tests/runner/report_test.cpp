/*
 * Tests the runner's report. writeLines writes one line per instance by verdict, a failure naming
 * its stage and cause before what certpull printed and its message; in journal mode the lines of
 * failures, faults and unserved instances take the "<3>" prefix. journalLines cuts text into
 * records under journald's limit, and exitStatus reports the worst verdict. Names and the runner's
 * own texts are quoted and escaped when they hold a line break, a control or an invalid byte, so
 * no instance can forge another's line.
 */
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
    // memfd_create gives an unnamed in-memory file, so writeLines writes to a real descriptor;
    // pread then reads from offset 0 without moving the offset writeLines left at the end.
    const UniqueFd file(::memfd_create("lines", MFD_CLOEXEC));
    EXPECT_TRUE(file);
    writeLines(file.get(), instances, journal, cron);
    std::string text(4096, '\0');
    const ssize_t got = ::pread(file.get(), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// text with each "{0}" replaced by prefix.
std::string substituted(std::string text, const std::string& prefix) {
    for (std::size_t at = text.find("{0}"); at != std::string::npos; at = text.find("{0}")) {
        text.replace(at, 3, prefix);
    }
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
    // A note follows the verdict in parentheses. A failure line is the stage phrase, then what
    // certpull printed, then a space and certpull's message, so with no output two spaces meet.
    EXPECT_EQ(linesOf(instances),
              "a: renewed\n"
              "b: unchanged (state: open /s/b.json: permission denied)\n"
              "c: failed at the request:  接口返回错误 error:no\n"
              "d: not served: 127.0.0.1:443 presents nothing\n"
              "e: configuration fault: /etc/certpull/e.conf:1: not a key=value line\n"
              "f: would renew\n"
              "g: d, never run\n");
    // With journal and cron both set, the renewed and unchanged lines are left out, and only the
    // failure, unserved and fault lines take the err prefix "<3>".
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
    // A name with a line break or the byte 0xff is quoted and escaped, while quotes alone leave a
    // name bare; a listed text or fault message that needs escaping is quoted whole in the same
    // way.
    EXPECT_EQ(linesOf(instances),
              "\"a\\nb: renewed\": renewed (\"state: open /s/a\\nb.json: x\")\n"
              "ok: \"d, last run 2026-01-01T00:00:00Z failed: x\\ny\"\n"
              "q: configuration fault: \"/c/q\\x01.conf: missing key \\\"pem\\\"\"\n"
              "\"\\xff\": unchanged\n"
              "kept \"as\" is: unchanged\n");
    const OutputBuffer* none = nullptr;
    Instance failing = instance("f", Verdict::failed, "重启nginx命令执行失败");
    failing.output = none;
    // A null output pointer reads as no output, giving the same two spaces.
    EXPECT_EQ(linesOf({failing}), "f: failed at the request:  重启nginx命令执行失败\n");
}

// The stage in the runner's words first, then certpull's line; in the
// journal every line of it at err, the reload's output too.
TEST(Report, AFailureNamesItsStageAndEachLineIsAnError) {
    OutputBuffer output;
    const std::string printed = "syntax is ok\ntest is successful\n";
    // spare reserves room in the buffer and commit makes the copied bytes part of the output.
    Result<std::span<char>> room = output.spare(printed.size());
    ASSERT_TRUE(room) << room.error();
    printed.copy(room->data(), printed.size());
    output.commit(printed.size());
    Instance reload = instance("www", Verdict::failed, "重启nginx命令执行失败 error:exit status 1");
    reload.stage = Stage::commands;
    reload.cause = "\"nginx -t\" exited 1: test is successful";
    reload.output = &output;
    Instance install = instance("db", Verdict::failed, "证书写入文件失败 error:x");
    install.stage = Stage::install;
    install.notes = {"state: y"};
    const std::vector<Instance> instances = {reload, install};
    // The first line of output joins the phrase after the cause; each later output line and then
    // the message stand on lines of their own, each starting with the prefix.
    const std::string lines =
        "{0}www: failed at the reload commands: \"nginx -t\" exited 1: test is successful: "
        "syntax is ok\n"
        "{0}test is successful\n"
        "{0} 重启nginx命令执行失败 error:exit status 1\n"
        "{0}db: failed at the install:  证书写入文件失败 error:x (state: y)\n";
    EXPECT_EQ(linesOf(instances), substituted(lines, ""));
    EXPECT_EQ(linesOf(instances, true), substituted(lines, "<3>"));
}

// What a command or the service printed reaches neither a terminal nor the
// journal as a control: NUL, escapes and carriage returns are shown escaped,
// tabs and line breaks kept, on both forms.
TEST(Report, ControlsInCertpullsLineAreShownEscaped) {
    OutputBuffer output;
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL, at which a plain literal would end the string.
    const std::string printed = "ok\0<0>forged\x1b[2J\tx\r\n"s;
    Result<std::span<char>> room = output.spare(printed.size());
    ASSERT_TRUE(room) << room.error();
    printed.copy(room->data(), printed.size());
    output.commit(printed.size());
    Instance reload = instance("w", Verdict::failed, "接口返回错误 error:no\x1b]0;t\x07");
    reload.output = &output;
    // NUL, ESC and CR become \x00, \x1b and \r and BEL becomes \a, while the tab and the final
    // line break stay; in the journal the first line's prefix is prepended, as the pattern gives
    // that line no "{0}".
    const std::string line =
        "w: failed at the request: ok\\x00<0>forged\\x1b[2J\tx\\r\n"
        "{0} 接口返回错误 error:no\\x1b]0;t\\a\n";
    EXPECT_EQ(linesOf({reload}), substituted(line, ""));
    EXPECT_EQ(linesOf({reload}, true), "<3>" + substituted(line, "<3>"));
}

// Each record starts with the prefix, and none reaches journald's 48 KiB,
// prefix and line break counted; a cut falls between characters.
TEST(Report, JournalRecordsStartWithTheirPriorityAndStayUnder48KiB) {
    const std::size_t limit = 48 * 1024;
    const std::string longText(limit * 2 + 5, 'Z');
    // Where the cut falls, a character of three bytes starts one byte earlier.
    const std::string wide = std::string(limit - 6, 'a') + "中中";
    // Each record is the 3-byte prefix, at most limit - 4 bytes of text and a line break: "a:
    // failed" gives 3 + 9 + 1 = 13; the long case has 3 + 98309 text bytes, so two records of
    // limit - 4 leave 16; in wide, limit - 6 'a' plus a three-byte character would need limit - 3,
    // so the character moves on and the record is limit - 2.
    const struct {
        std::vector<std::string_view> parts;
        std::vector<std::size_t> records;  // each record's length, its line break included
    } cases[] = {
        {{"a: failed", "\n"}, {13}},
        {{"a\n", "b\nc", "\n"}, {5, 5, 5}},
        {{"a\n", "", "\n"}, {5, 4}},
        {{"x: ", longText, "\n"}, {limit, limit, 3 + 16 + 1}},
        {{wide, "\n"}, {limit - 2, 3 + 6 + 1}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string_view piece : journalLines(c.parts, "<3>")) joined += piece;
        std::vector<std::size_t> records;
        std::string content;
        // Every record must end in a line break and start with "<3>"; with those removed, the
        // records must give back the parts without their line breaks, so no byte is lost or added.
        for (std::size_t start = 0; start < joined.size();) {
            const std::size_t end = joined.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(joined.compare(start, 3, "<3>"), 0) << joined.substr(start, 20);
            content += joined.substr(start + 3, end - start - 3);
            records.push_back(end + 1 - start);
            start = end + 1;
        }
        EXPECT_EQ(records, c.records) << c.parts.front().substr(0, 20);
        std::string parts;
        for (const std::string_view part : c.parts) parts += part;
        std::erase(parts, '\n');
        EXPECT_EQ(content, parts);
    }
}

TEST(Report, ExitStatusTakesTheWorst) {
    struct Case {
        std::vector<Verdict> verdicts;
        int status;
    };
    // Order from best to worst: exitDone, exitNotServed, exitFailed, then exitUsage, which a
    // configuration fault gives; no instances at all give exitDone.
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
