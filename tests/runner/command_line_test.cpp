/*
 * Tests the runner's parseCommandLine, which yields a RunRequest, a HelpRequest, a VersionRequest
 * or a UsageFault. The first table checks every RunRequest field for accepted lines, with the
 * directories defaulting to defaultConfigDir and defaultStateDir. The second checks that each
 * rejected line gives its own fault, prefixed with "certpull-run: ".
 */
#include "runner/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace certpull::runner {
namespace {

// Lets each case pass a braced list of arguments.
CommandLine parsed(std::vector<std::string_view> args) {
    return parseCommandLine(args);
}

TEST(CommandLine, ReadsRequests) {
    struct Case {
        std::vector<std::string_view> args;
        Mode mode;
        bool cron, force, all;
        std::string configDir, stateDir;
        std::vector<std::string> instances;
    };
    const std::string conf(defaultConfigDir), state(defaultStateDir);
    // --list with no names lists all instances, with names only those; after "--", "--all" and "-"
    // are taken as instance names.
    const Case cases[] = {
        {{"site"}, Mode::run, false, false, false, conf, state, {"site"}},
        {{"--cron", "--force", "a", "/x/b.conf"},
         Mode::run,
         true,
         true,
         false,
         conf,
         state,
         {"a", "/x/b.conf"}},
        {{"--check", "--all"}, Mode::check, false, false, true, conf, state, {}},
        {{"--config-dir=/c", "--state-dir", "/s", "--all"},
         Mode::run,
         false,
         false,
         true,
         "/c",
         "/s",
         {}},
        {{"--list"}, Mode::list, false, false, true, conf, state, {}},
        {{"--list", "a"}, Mode::list, false, false, false, conf, state, {"a"}},
        {{"--", "--all", "-"}, Mode::run, false, false, false, conf, state, {"--all", "-"}},
    };
    for (const Case& c : cases) {
        // Every accepted case has at least one argument, so front() is there to name it.
        SCOPED_TRACE(std::string(c.args.front()));
        const CommandLine line = parsed(c.args);
        const auto* request = std::get_if<RunRequest>(&line);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->mode, c.mode);
        EXPECT_EQ(request->cron, c.cron);
        EXPECT_EQ(request->force, c.force);
        EXPECT_EQ(request->all, c.all);
        EXPECT_EQ(request->configDir, c.configDir);
        EXPECT_EQ(request->stateDir, c.stateDir);
        EXPECT_EQ(request->instances, c.instances);
    }
    // --help wins even when an unknown option follows it.
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(parsed({"--help", "--bogus"})));
    EXPECT_TRUE(std::holds_alternative<VersionRequest>(parsed({"--version"})));
}

TEST(CommandLine, NamesEachFault) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view fault;
    };
    // An empty instance name, an option spelled with a line break (shown escaped in quotes) and an
    // empty directory value each get their own fault.
    const Case cases[] = {
        {{}, "no instance given"},
        {{"--all", "a"}, "--all and instance names exclude each other"},
        {{"--list", "--force"}, "--list takes no --check, --force or --cron"},
        {{"--config-dir"}, "option '--config-dir' requires an argument"},
        {{"--state-dir=", "a"}, "option '--state-dir' needs a directory"},
        {{"--cron=yes", "a"}, "option '--cron' doesn't allow an argument"},
        {{"--bogus", "a"}, "unrecognized option \"--bogus\""},
        {{"--all\n", "a"}, "unrecognized option \"--all\\n\""},
        {{"a", ""}, "an empty instance name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault));
        const CommandLine line = parsed(c.args);
        const auto* fault = std::get_if<UsageFault>(&line);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->line, "certpull-run: " + std::string(c.fault));
    }
}

}  // namespace
}  // namespace certpull::runner
