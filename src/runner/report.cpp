#include "runner/report.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "renewal/outcome.h"
#include "texts/runner_messages.h"
#include "util/text.h"
#include "util/write_all.h"

namespace certpull::runner {
namespace {

bool readNumber(std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string_view resultText(Verdict verdict) {
    switch (verdict) {
        case Verdict::renewed: return texts::renewed;
        case Verdict::unchanged: return texts::unchanged;
        case Verdict::failed: return texts::failed;
        case Verdict::notServed: return texts::notServed;
        case Verdict::configFault: return texts::configFault;
        case Verdict::wouldRenew: return texts::wouldRenew;
        case Verdict::listed: break;
    }
    return {};
}

// A text as one line shows it: as it is, or quoted with its control
// characters and stray bytes escaped, so that a name or a fault holding a
// line break cannot forge a line of its own.
std::string lineText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t codePoint = 0;
        const std::size_t length = utf8Length(text, i, &codePoint);
        if (length == 0 || codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0)) {
            return quote(text);
        }
        i += length;
    }
    return std::string(text);
}

bool isFault(Verdict verdict) {
    return verdict == Verdict::failed || verdict == Verdict::notServed ||
           verdict == Verdict::configFault;
}

// The stage a failed instance stopped at, in the runner's words.
std::string_view stageText(Stage stage) {
    switch (stage) {
        case Stage::request: return texts::atRequest;
        case Stage::install: return texts::atInstall;
        case Stage::commands: return texts::atCommands;
        case Stage::check: return texts::atCheck;
    }
    return {};
}

// parts as they are, or, for the journal, each line of them at err: the
// prefix at the start and after every line break but the last one's.
std::vector<std::string_view> journalLines(std::span<const std::string_view> parts) {
    std::vector<std::string_view> lines{texts::journalError};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view rest = parts[i];
        for (std::size_t end = rest.find('\n'); end != std::string_view::npos;
             end = rest.find('\n')) {
            lines.push_back(rest.substr(0, end + 1));
            rest.remove_prefix(end + 1);
            const bool last = rest.empty() && std::all_of(parts.begin() + i + 1, parts.end(),
                                                          [](auto part) { return part.empty(); });
            if (!last) lines.push_back(texts::journalError);
        }
        if (!rest.empty()) lines.push_back(rest);
    }
    return lines;
}

}  // namespace

bool isJournalStream(int fd) {
    const std::string stream = environmentText("JOURNAL_STREAM");
    const std::size_t colon = stream.find(':');
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (colon == std::string::npos ||
        !readNumber(std::string_view(stream).substr(0, colon), device) ||
        !readNumber(std::string_view(stream).substr(colon + 1), inode)) {
        return false;
    }
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

void writeLines(int fd, std::span<const Instance> instances, bool journal, bool cron) {
    for (const Instance& instance : instances) {
        const Verdict verdict = instance.verdict;
        if (cron && (verdict == Verdict::renewed || verdict == Verdict::unchanged)) continue;
        std::string notes;
        for (const std::string& note : instance.notes) notes += " (" + lineText(note) + ")";
        const std::string name = lineText(instance.name);
        // certpull's own line is given as certpull prints it, output and all;
        // every other text of the runner's is held to one line.
        const std::string message = verdict == Verdict::failed ? "" : lineText(instance.message);
        std::array<std::string_view, 3> outcome{};
        if (verdict == Verdict::failed) {
            outcome = outcomePieces(instance.output ? instance.output->view() : std::string_view(),
                                    instance.message);
        } else if (verdict == Verdict::notServed || verdict == Verdict::configFault ||
                   verdict == Verdict::listed) {
            outcome = {message, "", ""};
        }
        const bool detailed = !outcome[0].empty() || !outcome[1].empty() || !outcome[2].empty();
        const bool atStage = verdict == Verdict::failed;
        // A fault's lines are all at err (journalLines); a line that only
        // carries a note of an unwritten file is a warning.
        const bool warning = journal && !isFault(verdict) && !instance.notes.empty();
        const std::array<std::string_view, 12> parts = {
            warning ? texts::journalWarning : "",
            name,
            ": ",
            resultText(verdict),
            atStage ? stageText(instance.stage) : "",
            atStage && instance.stage == Stage::commands ? std::string_view(instance.runError) : "",
            detailed && verdict != Verdict::listed ? ": " : "",
            outcome[0],
            outcome[1],
            outcome[2],
            notes,
            "\n"};
        if (journal && isFault(verdict)) {
            (void)writeAll(fd, journalLines(parts), std::chrono::milliseconds::zero());
        } else {
            (void)writeAll(fd, parts, std::chrono::milliseconds::zero());
        }
    }
}

int exitStatus(std::span<const Instance> instances) {
    int status = exitDone;
    for (const Instance& instance : instances) {
        if (instance.verdict == Verdict::configFault) return exitUsage;
        if (instance.verdict == Verdict::failed) status = exitFailed;
        if (instance.verdict == Verdict::notServed && status == exitDone) status = exitNotServed;
    }
    return status;
}

}  // namespace certpull::runner
