// Option parsing of any argument list (the input split at NUL bytes).
// Properties:
// - a fault line has exactly one of the three forms, and names what the
//   arguments hold: a bad argument, an undefined name, or a known option that
//   ends the list without its value;
// - the first fault or help request ends parsing: arguments after it change
//   nothing;
// - parsed options are values the arguments hold, and written back as
//   arguments they parse to the same options.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "renewal/options.h"

namespace {

using certpull::OptionFault;
using certpull::Options;
using certpull::fuzz::require;

constexpr std::array<std::string_view, 4> optionNames = {"cmd", "domain", "key", "pem"};

bool isOptionName(std::string_view name) {
    for (std::string_view known : optionNames) {
        if (name == known) return true;
    }
    return false;
}

bool contains(const std::vector<std::string_view>& args, std::string_view arg) {
    for (std::string_view a : args) {
        if (a == arg) return true;
    }
    return false;
}

// "-name" or "--name", bare or with "=value".
bool namesFlag(std::string_view arg, std::string_view name) {
    for (std::string_view dashes : {"-", "--"}) {
        const std::string flag = std::string(dashes) + std::string(name);
        if (arg == flag || arg.starts_with(flag + "=")) return true;
    }
    return false;
}

bool isBadSyntaxArgument(std::string_view arg) {
    if (!arg.starts_with('-') || arg == "-" || arg == "--") return false;
    const std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    return body.starts_with('-') || body.starts_with('=');
}

// Which form the line has, checked against the arguments; false for none.
bool faultFits(const std::vector<std::string_view>& args, std::string_view line) {
    constexpr std::string_view badSyntax = "bad flag syntax: ";
    constexpr std::string_view undefined = "flag provided but not defined: -";
    constexpr std::string_view needsValue = "flag needs an argument: -";
    if (line.starts_with(badSyntax)) {
        const std::string_view arg = line.substr(badSyntax.size());
        return contains(args, arg) && isBadSyntaxArgument(arg);
    }
    if (line.starts_with(undefined)) {
        const std::string_view name = line.substr(undefined.size());
        bool named = false;
        for (std::string_view arg : args) named = named || namesFlag(arg, name);
        return !name.empty() && name.find('=') == name.npos && !isOptionName(name) && name != "h" &&
               name != "help" && named;
    }
    if (line.starts_with(needsValue)) {
        const std::string_view name = line.substr(needsValue.size());
        return isOptionName(name) && !args.empty() &&
               (args.back() == "-" + std::string(name) || args.back() == "--" + std::string(name));
    }
    return false;
}

bool heldByArguments(const std::vector<std::string_view>& args, std::string_view value) {
    if (value.empty()) return true;
    for (std::string_view arg : args) {
        const std::size_t equals = arg.find('=');
        if (arg == value || (equals != arg.npos && arg.substr(equals + 1) == value)) return true;
    }
    return false;
}

void checkOptions(const std::vector<std::string_view>& args, const Options& options) {
    for (const std::string* value : {&options.cmd, &options.domain, &options.key, &options.pem}) {
        require(heldByArguments(args, *value), "an option value is one the arguments hold");
    }
    // Both spellings, both forms; the separate value may look like a flag.
    const std::string cmd = "-cmd=" + options.cmd, domain = "--domain=" + options.domain;
    const std::vector<std::string_view> written = {cmd,         domain,  "-key",
                                                   options.key, "--pem", options.pem};
    const auto again = certpull::parseOptions(written);
    require(std::holds_alternative<Options>(again) && std::get<Options>(again) == options,
            "options written back as arguments parse to the same options");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto args = certpull::fuzz::splitAtNul<std::vector<std::string_view>>(bytes);
    const certpull::ParsedOptions parsed = certpull::parseOptions(args);
    require(!parsed.valueless_by_exception(), "parsing ends in options, a fault or help");

    if (const auto* options = std::get_if<Options>(&parsed)) {
        checkOptions(args, *options);
        return 0;
    }
    bool lastNeedsValue = false;
    if (const auto* fault = std::get_if<OptionFault>(&parsed)) {
        require(faultFits(args, fault->line), "a fault line has one of the three forms");
        lastNeedsValue = fault->line.starts_with("flag needs an argument: ");
    }
    // A missing value is the one fault more arguments could cure.
    if (!lastNeedsValue) {
        std::vector<std::string_view> longer = args;
        longer.insert(longer.end(), args.begin(), args.end());
        require(certpull::parseOptions(longer) == parsed,
                "the first fault or help request ends parsing");
    }
    return 0;
}
