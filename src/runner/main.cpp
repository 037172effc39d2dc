/*
 * Parses certpull-run's command line and answers a usage fault, --help or --version at once.
 * Otherwise it finds the instances, lists them or runs them with the served-check schedule, writes
 * every instance's line to standard output and exits with the status those lines add up to. The
 * start time is read once and shared by the listing or the run. The command outputs live in a
 * deque owned here, so they stay valid until writeLines has used them.
 */
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "renewal/process_guard.h"
#include "runner/check_schedule.h"
#include "runner/command_line.h"
#include "runner/instance.h"
#include "runner/report.h"
#include "service/request.h"
#include "texts/runner_messages.h"
#include "util/output_buffer.h"

namespace {

void writeTo(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int runProgram(int argc, char** argv) {
    using namespace certpull::runner;
    // argv[0] is the program's name, so the arguments start after it; with argc 0 the range is
    // empty.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine parsed = parseCommandLine(args);
    if (const auto* fault = std::get_if<UsageFault>(&parsed)) {
        writeTo(stderr, fault->line + "\n" + usageText());
        return exitUsage;
    }
    if (std::holds_alternative<HelpRequest>(parsed)) {
        writeTo(stdout, usageText());
        return exitDone;
    }
    if (std::holds_alternative<VersionRequest>(parsed)) {
        writeTo(stdout, std::string(texts::versionProgram) + CERTPULL_VERSION +
                            std::string(texts::versionService) +
                            std::string(certpull::serviceHost()) + std::string(texts::versionEnd));
        return exitDone;
    }
    const auto& request = std::get<RunRequest>(parsed);
    auto instances = instancesOf(request);
    // A config dir fault ends the run before any instance acts, with the usage status 2.
    if (!instances) {
        writeTo(stderr, "certpull-run: " + instances.error() + "\n");
        return exitUsage;
    }
    const std::int64_t now = std::time(nullptr);
    std::deque<certpull::OutputBuffer> outputs;
    if (request.mode == Mode::list) {
        listInstances(*instances, now);
    } else {
        runInstances(*instances, request, now, outputs, servedCheckSchedule());
    }
    writeLines(STDOUT_FILENO, *instances, isJournalStream(STDOUT_FILENO), request.cron);
    return exitStatus(*instances);
}

}  // namespace

int main(int argc, char** argv) {
    // Each instance ends with its stage's message when memory runs out; what
    // is left between them (the command line, the lines themselves) ends the
    // run with this one.
    if (const auto status = certpull::runFenced(runProgram, argc, argv)) {
        certpull::endProcess(*status);
    }
    writeTo(stdout, std::string("certpull-run: ") + certpull::outOfMemory + "\n");
    certpull::endProcess(certpull::runner::exitFailed);
}
