/*
 * Parses single-dash style flags: each option as -name value, -name=value, or the same with two
 * dashes, up to the first argument that is not a flag. One table of four definitions, each
 * pointing at an Options field, drives both the parser and the usage listing.
 */
#include "renewal/options.h"

#include <array>

namespace certpull {
namespace {

struct OptionDef {
    std::string_view name;
    // Pointer to the member that receives the value, so one loop fills any option.
    std::string Options::*field;
    std::string_view usage;
};

// Sorted by name, the order the usage listing shows.
constexpr std::array<OptionDef, 4> optionDefs{{
    {"cmd", &Options::cmd, "nginx restart command"},
    {"domain", &Options::domain, "domain"},
    {"key", &Options::key, "cert key file path"},
    {"pem", &Options::pem, "cert pem file path"},
}};

const OptionDef* findOption(std::string_view name) {
    for (const OptionDef& def : optionDefs) {
        if (def.name == name) return &def;
    }
    return nullptr;
}

// Parsing stops without error at an empty argument, a lone dash, a non-flag, or "--"; everything
// after it is ignored.
bool endsParsing(std::string_view arg) {
    return arg.empty() || arg == "-" || arg.front() != '-' || arg == "--";
}

}  // namespace

ParsedOptions parseOptions(std::span<const std::string_view> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (endsParsing(arg)) break;

        // Past endsParsing, arg starts with a dash and has at least two characters, so arg[1]
        // exists and body is never empty.
        std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
        // Rejects three dashes or a missing name, e.g. "---key" or "-=x".
        if (body.front() == '-' || body.front() == '=') {
            return OptionFault{"bad flag syntax: " + std::string(arg)};
        }
        const std::size_t equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        // Help is returned where it appears, before any fault in a later argument is seen.
        if (name == "h" || name == "help") return HelpRequest{};

        const OptionDef* def = findOption(name);
        if (def == nullptr) {
            return OptionFault{"flag provided but not defined: -" + std::string(name)};
        }
        // "-key=" sets an empty value; without "=", the next argument is taken even if it starts
        // with a dash.
        if (equals != std::string_view::npos) {
            options.*def->field = body.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            options.*def->field = args[++i];
        } else {
            return OptionFault{"flag needs an argument: -" + std::string(name)};
        }
    }
    return options;
}

std::string usageText(std::string_view invocationName) {
    std::string text = "Usage of " + std::string(invocationName) + ":\n";
    for (const OptionDef& def : optionDefs) {
        text.append("  -").append(def.name).append(" string\n    \t");
        text.append(def.usage).append("\n");
    }
    return text;
}

}  // namespace certpull
