/*
 * Tests the runner's one-line cause texts: commandCause for a command that failed, replyCause for
 * a reply that is not JSON, unservedText for a served-certificate check that did not pass,
 * lastRunText for the last run as listed, and faultPhrase for an instance's fault as the state
 * records it. The cases pin the wording, the quoting of names, the escaping of controls and the
 * length bound.
 */
#include "runner/cause.h"

#include <gtest/gtest.h>

#include <string>

namespace certpull::runner {
namespace {

// The command, how it ended, and the last line of its own output that says
// something; what an earlier command printed is not its.
TEST(Cause, AFailedCommandByNameEndAndLastLine) {
    const std::string emerg = "nginx: [emerg] cannot load certificate \"/etc/nginx/ssl/b.pem\"";
    const std::string before = "nginx: the configuration file syntax is ok\n";
    // A CommandFault holds the command, its exit code if it exited, the error text and the offset
    // in the output where this command's own output begins; with offset before.size() the earlier
    // line is never chosen, and with nothing after it the cause has no output part.
    const struct {
        CommandFault fault;
        std::string output;
        std::string cause;
    } cases[] = {
        {{"nginx -t", 1, "exit status 1", 0},
         before + emerg + "\nnginx: test failed\n",
         "\"nginx -t\" exited 1: nginx: test failed"},
        {{"nginx -t", 1, "exit status 1", before.size()},
         before + emerg + "\n \n\n\t\n",
         "\"nginx -t\" exited 1: " + emerg},
        {{"reload", 1, "exit status 1", before.size()}, before, "\"reload\" exited 1"},
        {{"sh x", std::nullopt, "signal: killed", 0},
         "dying",
         "\"sh x\" failed: signal: killed: dying"},
        {{"", std::nullopt, "exec: no command", 0}, "", "\"\" failed: exec: no command"},
        {{"x\ty", 2, "exit status 2", 0}, "a\x1b[2Jb\r\n", "\"x\\ty\" exited 2: a\\x1b[2Jb\\r"},
        {{"big", 1, "exit status 1", 0},
         std::string(2000, 'Z') + "\n",
         "\"big\" exited 1: " + std::string(1024, 'Z') + "…"},
        {{"wide", 1, "exit status 1", 0},
         std::string(1022, 'a') + "中",
         "\"wide\" exited 1: " + std::string(1022, 'a') + "…"},
    };
    // The cases also show blank trailing lines skipped, a missing exit code read as "failed:" with
    // the error text, controls escaped, and a cut at 1024 bytes with an ellipsis: 2000 'Z' keep
    // 1024, while 1022 'a' plus a three-byte character would reach 1025, so the character is
    // dropped whole.
    for (const auto& c : cases) EXPECT_EQ(commandCause(c.fault, c.output), c.cause);
}

TEST(Cause, AReplyThatIsNotJson) {
    // The content type is shown bare, quoted and escaped when it holds a control, or as "no
    // content type" when empty; the third field marks JSON that is not of the service's form.
    EXPECT_EQ(replyCause({502, "text/html"}), "HTTP 502 from the service, text/html, not JSON");
    EXPECT_EQ(replyCause({200, ""}), "HTTP 200 from the service, no content type, not JSON");
    EXPECT_EQ(replyCause({200, "a\nb"}), "HTTP 200 from the service, \"a\\nb\", not JSON");
    EXPECT_EQ(replyCause({200, "application/json", true}),
              "HTTP 200 from the service, application/json, JSON not of the service's form");
}

TEST(Cause, AServedCheckThatDidNotPass) {
    const std::string refused = "connect 127.0.0.1:443: connection refused";
    const struct {
        Result<ServedCheck> check;
        std::string text;
    } cases[] = {
        {ServedCheck{false, "CN=old (notAfter 2026-01-01T00:00:00Z)", Answer::presented},
         "127.0.0.1:443 presents CN=old (notAfter 2026-01-01T00:00:00Z)"},
        {ServedCheck{false, refused, Answer::nothing},
         "nothing answered at 127.0.0.1:443: " + refused},
        {ServedCheck{false, "TLS handshake with 127.0.0.1:443: wrong version number",
                     Answer::noHandshake},
         "127.0.0.1:443 answered, but no TLS handshake came about: TLS handshake with "
         "127.0.0.1:443: wrong version number"},
        {fail("/p.pem: not readable"), "could not check 127.0.0.1:443: /p.pem: not readable"},
    };
    // The Answer picks the wording around the check's text, and a failed Result reads "could not
    // check".
    for (const auto& c : cases) EXPECT_EQ(unservedText("127.0.0.1:443", c.check), c.text);
}

// The state's message is the line's words; a state of an earlier release
// holds certpull's message alone, which gets its result word.
TEST(Cause, TheLastRunAsListed) {
    const struct {
        StateResult result;
        std::string message, text;
    } cases[] = {
        {StateResult::renewed, "", "renewed"},
        {StateResult::failed, "failed at the install: x", "failed at the install: x"},
        {StateResult::failed, "重启nginx命令执行失败 error:exit status 1",
         "failed: 重启nginx命令执行失败 error:exit status 1"},
        {StateResult::failed, "failedness", "failed: failedness"},
        {StateResult::notServed, "not served: nothing answered at a:1: x",
         "not served: nothing answered at a:1: x"},
        {StateResult::notServed, "a:1 presents x", "not served: a:1 presents x"},
    };
    // A message already led by its result word, as "failed at" or "not served:", is kept; any
    // other gets the word and a colon, and "failedness" shows the word must stand whole.
    for (const auto& c : cases) EXPECT_EQ(lastRunText(c.result, c.message), c.text);
}

TEST(Cause, AFaultAsTheStateRecordsIt) {
    Instance reload;
    reload.verdict = Verdict::failed;
    reload.stage = Stage::commands;
    reload.cause = "\"nginx -t\" exited 1: emerg";
    reload.message = "重启nginx命令执行失败 error:exit status 1";
    // Stage commands with a cause puts both before the message; refused leaves stage and cause at
    // their defaults, giving the request phrase and the escaped message alone.
    EXPECT_EQ(faultPhrase(reload),
              "failed at the reload commands: \"nginx -t\" exited 1: emerg: "
              "重启nginx命令执行失败 error:exit status 1");
    Instance refused;
    refused.verdict = Verdict::failed;
    refused.message = "接口返回错误 error:no\x1b";
    EXPECT_EQ(faultPhrase(refused), "failed at the request: 接口返回错误 error:no\\x1b");
    Instance unserved;
    unserved.verdict = Verdict::notServed;
    unserved.message = "a:1 presents no certificate";
    EXPECT_EQ(faultPhrase(unserved), "not served: a:1 presents no certificate");
}

}  // namespace
}  // namespace certpull::runner
