/*
 * Splits a command line into commands at " && ", and each command into a name and arguments at
 * single spaces, with no quoting or escapes.
 */
#include "install/command.h"

namespace certpull {

Command command(std::string_view text) {
    Command result;
    std::size_t end = text.find(' ');
    result.name = std::string(text.substr(0, end));
    // Each space starts a new argument, so "a  b" gives name "a" and arguments "" and "b".
    while (end != std::string_view::npos) {
        const std::size_t start = end + 1;
        end = text.find(' ', start);
        result.args.emplace_back(
            text.substr(start, end == std::string_view::npos ? end : end - start));
    }
    return result;
}

std::vector<std::string_view> splitCommands(std::string_view cmd) {
    static constexpr std::string_view separator = " && ";
    std::vector<std::string_view> texts;
    for (;;) {
        const std::size_t end = cmd.find(separator);
        texts.push_back(cmd.substr(0, end));
        // With no separator left, the rest is the last text; an empty cmd gives one empty text.
        if (end == std::string_view::npos) return texts;
        cmd.remove_prefix(end + separator.size());
    }
}

}  // namespace certpull
