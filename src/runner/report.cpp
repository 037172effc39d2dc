/*
 * Turns each instance's verdict into its output line and the run's exit status. writeLines builds
 * a line as a dozen string views, keeping certpull's own failure text whole but escaping controls
 * that would act. When standard output is the journal stream isJournalStream recognises, a fault's
 * or a noted line goes through journalLines, so every record carries a priority prefix and none
 * reaches journald's length limit. exitStatus then ranks the verdicts.
 */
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
#include "runner/cause.h"
#include "texts/runner_messages.h"
#include "util/text.h"
#include "util/write_all.h"

namespace certpull::runner {
namespace {

// True only for a non-empty text made wholly of decimal digits that fits in 64 bits; from_chars
// stops at the first other byte and flags overflow.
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
        // A listing has no result word: its line is the name, ": " and the listing.
        case Verdict::listed: break;
    }
    return {};
}

bool isFault(Verdict verdict) {
    return verdict == Verdict::failed || verdict == Verdict::notServed ||
           verdict == Verdict::configFault;
}

// journald ends a stream record at a line break, and after LineMax= bytes
// (48 KiB by default), prefix and line break included; what follows a cut
// would lose its priority. A record here starts again before that.
constexpr std::size_t journalRecordBytes = 48 * 1024;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::vector<std::string_view> journalLines(std::span<const std::string_view> parts,
                                           std::string_view prefix) {
    std::vector<std::string_view> lines{prefix};
    std::size_t record = prefix.size();  // bytes of the record under way
    const auto startRecord = [&] {
        lines.push_back(prefix);
        record = prefix.size();
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view rest = parts[i];
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::size_t length = end == std::string_view::npos ? rest.size() : end;
            // Example: with prefix "<3>", a fresh record has 49152 - 1 - 3 = 49148 bytes of room.
            // A 50000-byte line is cut there, or up to three bytes earlier where the byte at the
            // cut continues a character; it then ends with its own line break, and the rest starts
            // a new prefixed record.
            const std::size_t room = journalRecordBytes - 1 - record;  // 1 for its line break
            if (length > room) {
                // Cut between characters, where one ends within reach.
                std::size_t cut = room;
                while (cut > 0 && room - cut < 3 && isContinuation(rest[cut])) --cut;
                // No character starts within three bytes back, so the text is not UTF-8 there and
                // is cut at the limit.
                if (isContinuation(rest[cut])) cut = room;
                lines.push_back(rest.substr(0, cut));
                lines.emplace_back("\n");
                rest.remove_prefix(cut);
                startRecord();
                continue;
            }
            if (end == std::string_view::npos) {
                lines.push_back(rest);
                record += rest.size();
                break;
            }
            lines.push_back(rest.substr(0, end + 1));
            rest.remove_prefix(end + 1);
            // The line break that ends the last non-empty part starts no new record, so no lone
            // prefix trails the output.
            const bool last = rest.empty() && std::all_of(parts.begin() + i + 1, parts.end(),
                                                          [](auto part) { return part.empty(); });
            if (!last) startRecord();
        }
    }
    return lines;
}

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
    // The stream counts as the journal only when both halves parse and match fd's device and
    // inode; a variable without a colon or with a non-numeric half means a plain stream.
    return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

void writeLines(int fd, std::span<const Instance> instances, bool journal, bool cron) {
    for (const Instance& instance : instances) {
        const Verdict verdict = instance.verdict;
        if (cron && (verdict == Verdict::renewed || verdict == Verdict::unchanged)) continue;
        std::string notes;
        for (const std::string& note : instance.notes) notes += " (" + lineText(note) + ")";
        const std::string name = lineText(instance.name);
        const bool atStage = verdict == Verdict::failed;
        // certpull's own line is given as certpull prints it, output and all,
        // but for what would act on a terminal or a log record; every other
        // text of the runner's is held to one line.
        const std::string message = atStage ? "" : lineText(instance.message);
        const std::string_view output =
            atStage && instance.output ? instance.output->view() : std::string_view();
        // Declared outside the branches so the views that outcome takes of them stay valid until
        // the parts are written.
        std::string shownOutput, shownMessage;
        if (hasActingControls(output)) shownOutput = escapedControls(output);
        if (atStage && hasActingControls(instance.message)) {
            shownMessage = escapedControls(instance.message);
        }
        std::array<std::string_view, 3> outcome{};
        if (atStage) {
            outcome = outcomePieces(shownOutput.empty() ? output : shownOutput,
                                    shownMessage.empty() ? instance.message : shownMessage);
        } else if (verdict == Verdict::notServed || verdict == Verdict::configFault ||
                   verdict == Verdict::listed) {
            outcome = {message, "", ""};
        }
        const bool detailed = !outcome[0].empty() || !outcome[1].empty() || !outcome[2].empty();
        const bool caused = atStage && !instance.cause.empty();
        // None of these views owns its text, so each must outlive the write below, as name,
        // message, notes and the shown copies do for this iteration. The ": " before the outcome
        // appears only when there is one and the verdict is not a listing, whose text already
        // follows the name's ": ".
        const std::array<std::string_view, 12> parts = {
            name,
            ": ",
            resultText(verdict),
            atStage ? stageText(instance.stage) : "",
            caused ? ": " : "",
            caused ? std::string_view(instance.cause) : "",
            detailed && verdict != Verdict::listed ? ": " : "",
            outcome[0],
            outcome[1],
            outcome[2],
            notes,
            "\n"};
        // A fault's lines are all at err; a line that only carries a note of
        // an unwritten file is a warning.
        if (journal && isFault(verdict)) {
            (void)writeAll(fd, journalLines(parts, texts::journalError),
                           std::chrono::milliseconds::zero());
        } else if (journal && !instance.notes.empty()) {
            (void)writeAll(fd, journalLines(parts, texts::journalWarning),
                           std::chrono::milliseconds::zero());
        } else {
            (void)writeAll(fd, parts, std::chrono::milliseconds::zero());
        }
    }
}

int exitStatus(std::span<const Instance> instances) {
    int status = exitDone;
    for (const Instance& instance : instances) {
        // A configuration fault returns 2 at once. A failure overrides a not-served 3 but never
        // the reverse: [notServed, failed] gives 1, as does [failed, notServed].
        if (instance.verdict == Verdict::configFault) return exitUsage;
        if (instance.verdict == Verdict::failed) status = exitFailed;
        if (instance.verdict == Verdict::notServed && status == exitDone) status = exitNotServed;
    }
    return status;
}

}  // namespace certpull::runner
