/*
 * Turns the facts of a failed run into one-line phrases for the person on call. These cover a
 * command's exit or failure with its last line of output, a reply from the service that could not
 * be decoded, an address that does not serve the certificate, and the text of the last run. Texts
 * that may hold control characters go through lineText, which keeps them as they are or quotes
 * them whole, or through escapedControls. Long texts are cut at a character boundary by cutText.
 */
#include "runner/cause.h"

#include <string>
#include <string_view>

#include "texts/runner_messages.h"
#include "util/text.h"

namespace certpull::runner {
namespace {

// A command's last line is told for the person on call, not kept whole: the
// output itself follows in certpull's line.
constexpr std::size_t maxLastLine = 1024;

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The last line of text that is not blank, without its line break.
std::string_view lastLine(std::string_view text) {
    while (!text.empty()) {
        // Drops one trailing newline, so a line's own break is not taken for an empty last line.
        if (text.back() == '\n') text.remove_suffix(1);
        const std::size_t start = text.rfind('\n') + 1;  // npos + 1 is 0
        const std::string_view line = text.substr(start);
        if (!isBlank(line)) return line;
        // Keeps the text up to and including the preceding newline, which the next pass drops;
        // e.g. "ok\n  \n" gives "  " first, which is blank, then "ok".
        text = text.substr(0, start);
    }
    return {};
}

// text cut to at most limit bytes, at the start of a character, with "…".
std::string cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

}  // namespace

std::string lineText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t codePoint = 0;
        const std::size_t length = utf8Length(text, i, &codePoint);
        // A zero length, a C0 control other than tab, DEL or a C1 control makes the whole text
        // quoted; otherwise it is kept unquoted.
        if (length == 0 || (codePoint < 0x20 && codePoint != '\t') ||
            (codePoint >= 0x7f && codePoint < 0xa0)) {
            return quote(text);
        }
        i += length;
    }
    return std::string(text);
}

std::string commandCause(const CommandFault& fault, std::string_view output) {
    std::string cause = quote(fault.command);
    // An exit code means the command ran and ended; otherwise runError tells why it could not be
    // run.
    if (fault.exitCode) {
        cause += std::string(texts::exited) + std::to_string(*fault.exitCode);
    } else {
        cause += std::string(texts::commandFailed) + lineText(fault.runError);
    }
    // Only the output from this command's own start offset is searched; an offset past the end
    // yields no line.
    const std::string_view own =
        fault.outputStart <= output.size() ? output.substr(fault.outputStart) : std::string_view();
    if (const std::string_view line = lastLine(own); !line.empty()) {
        cause += ": " + escapedControls(cutText(line, maxLastLine));
    }
    return cause;
}

std::string replyCause(const UndecodedReply& reply) {
    // An absent media type is named as such; a present one is cut like a last line, then quoted if
    // it holds controls.
    return std::string(texts::replyStatus) + std::to_string(reply.status) +
           std::string(texts::fromService) +
           (reply.mediaType.empty() ? std::string(texts::noContentType)
                                    : lineText(cutText(reply.mediaType, maxLastLine))) +
           std::string(reply.json ? texts::otherJson : texts::notJson);
}

std::string unservedText(std::string_view address, const Result<ServedCheck>& check) {
    const std::string where = lineText(address);
    if (!check) return std::string(texts::notCheckable) + where + ": " + lineText(check.error());
    const std::string what = lineText(check->presented);
    switch (check->answer) {
        case Answer::presented: return where + std::string(texts::presents) + what;
        case Answer::nothing: return std::string(texts::nothingAnswered) + where + ": " + what;
        case Answer::noHandshake: return where + std::string(texts::noHandshake) + what;
    }
    // Reached only for an Answer value outside the three cases.
    return {};
}

std::string_view stageText(Stage stage) {
    switch (stage) {
        case Stage::request: return texts::atRequest;
        case Stage::install: return texts::atInstall;
        case Stage::commands: return texts::atCommands;
        case Stage::check: return texts::atCheck;
    }
    return {};
}

std::string faultPhrase(const Instance& instance) {
    // A not-served verdict carries its own message, with no stage or cause.
    if (instance.verdict == Verdict::notServed) {
        return std::string(texts::notServed) + ": " + instance.message;
    }
    std::string phrase = std::string(texts::failed) + std::string(stageText(instance.stage));
    if (!instance.cause.empty()) phrase += ": " + instance.cause;
    // Only the message is escaped here; the cause is joined as it is.
    return phrase + ": " + escapedControls(instance.message);
}

std::string lastRunText(StateResult result, std::string_view message) {
    const std::string_view word = resultWord(result);
    if (message.empty()) return std::string(word);
    // A phrase starts with its result word and a space or a colon.
    if (message.starts_with(word) && message.size() > word.size() &&
        (message[word.size()] == ' ' || message[word.size()] == ':')) {
        // A message that already starts with the word is kept whole; otherwise the word is put in
        // front, e.g. "timeout" becomes "<word>: timeout".
        return std::string(message);
    }
    return std::string(word) + ": " + std::string(message);
}

}  // namespace certpull::runner
