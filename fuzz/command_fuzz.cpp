// Splitting a cmd text at " && " and one command's text at single spaces.
// Properties: joining the pieces with their separator gives the text back;
// no command text holds " && " and no piece of a command a space; there are
// as many arguments as spaces.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "install/reload.h"

using certpull::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> texts = certpull::splitCommands(text);
    require(!texts.empty(), "at least one command");
    std::string rejoined(texts.front());
    for (std::size_t i = 1; i < texts.size(); ++i) rejoined.append(" && ").append(texts[i]);
    require(rejoined == text, "commands joined by \" && \" give the text");
    for (const std::string_view piece : texts) {
        require(piece.find(" && ") == std::string_view::npos, "no command holds the separator");
    }

    const certpull::Command command = certpull::command(text);
    std::string joined = command.name;
    require(command.name.find(' ') == std::string::npos, "the name holds no space");
    for (const std::string& arg : command.args) {
        require(arg.find(' ') == std::string::npos, "an argument holds no space");
        joined += ' ';
        joined += arg;
    }
    require(joined == text, "name and arguments joined by spaces give the text");
    require(
        command.args.size() == static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')),
        "one argument per space");
    return 0;
}
