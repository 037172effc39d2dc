#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <variant>
#include <vector>

#include "renewal/options.h"
#include "renewal/outcome.h"
#include "renewal/process_guard.h"
#include "renewal/sequence.h"
#include "util/result.h"

namespace {

// Exit statuses: callers read the outcome line, so every run of the renewal ends with 0.
constexpr int exitDone = 0;
constexpr int exitUsage = 2;

// Without even its own name in argv, the program calls itself by its installed name.
constexpr std::string_view fallbackName = "certpull";

void writeStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int runProgram(int argc, char** argv) {
    using namespace certpull;
    const std::string_view name = argc > 0 && argv[0] ? std::string_view(argv[0]) : fallbackName;
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    const auto parsed = parseOptions(args);
    if (const auto* fault = std::get_if<OptionFault>(&parsed)) {
        writeStderr(fault->line + "\n" + usageText(name));
        return exitUsage;
    }
    if (std::holds_alternative<HelpRequest>(parsed)) {
        writeStderr(usageText(name));
        return exitDone;
    }
    const auto& options = std::get<Options>(parsed);
    writeOutcome(STDOUT_FILENO, run(options.domain, options.key, options.pem, options.cmd));
    return exitDone;
}

}  // namespace

int main(int argc, char** argv) {
    // Each stage names memory that runs out within it; this is for memory
    // that runs out before or between them (the options, the line itself),
    // so that a run still ends with its line rather than an abort.
    if (const auto status = certpull::runFenced(runProgram, argc, argv)) {
        certpull::endProcess(*status);
    }
    certpull::writeOutcome(STDOUT_FILENO, {}, certpull::outOfMemory);
    certpull::endProcess(exitDone);
}
