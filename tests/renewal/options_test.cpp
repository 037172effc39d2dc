/*
 * Checks parseOptions against a table of argument lists, each expecting one alternative of
 * ParsedOptions: an Options holding domain, key, pem and cmd, an OptionFault holding its message
 * line, or a HelpRequest. A second test pins usageText exactly. The table fixes the rules: a flag
 * takes one or two dashes and its value either after "=" or as the next argument, kept verbatim
 * even when it looks like a flag, and a later flag overwrites an earlier one. The first non-flag
 * argument, an empty one, "-" or "--" ends parsing, and the first fault or help request met is the
 * result.
 */
#include "renewal/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>
#include <vector>

namespace certpull {

// Readable failure output for the table below.
void PrintTo(const ParsedOptions& parsed, std::ostream* os) {
    // gtest finds PrintTo by argument-dependent lookup, which for a variant of certpull types
    // searches namespace certpull, so this sits outside the anonymous namespace; without it a
    // failing case would print as raw bytes.
    if (const auto* o = std::get_if<Options>(&parsed)) {
        *os << "Options{domain=\"" << o->domain << "\" key=\"" << o->key << "\" pem=\"" << o->pem
            << "\" cmd=\"" << o->cmd << "\"}";
    } else if (const auto* f = std::get_if<OptionFault>(&parsed)) {
        *os << "OptionFault{\"" << f->line << "\"}";
    } else {
        *os << "HelpRequest";
    }
}

namespace {

struct OptionsCase {
    std::vector<std::string_view> args;
    ParsedOptions expected;
};

// Builds an Options with only the domain set, in the aggregate order domain, key, pem, cmd that
// the table's literals also use.
Options withDomain(std::string domain) {
    return Options{std::move(domain), "", "", ""};
}
OptionFault fault(std::string line) {
    return OptionFault{std::move(line)};
}

TEST(ParseOptions, Table) {
    const std::vector<OptionsCase> cases = {
        // Plain use.
        {{}, Options{}},
        {{"-domain", "d", "-key", "k", "-pem", "p", "-cmd", "c"}, Options{"d", "k", "p", "c"}},
        {{"--domain=d", "--key", "k", "-pem=p"}, Options{"d", "k", "p", ""}},
        {{"-cmd", "nginx -t && nginx -s reload"},
         Options{"", "", "", "nginx -t && nginx -s reload"}},
        // Values are kept exactly, whatever they hold.
        {{"-domain=a=b"}, withDomain("a=b")},
        {{"-domain=  "}, withDomain("  ")},
        {{"-domain", "d", "-key="}, withDomain("d")},
        {{"-domain", ""}, withDomain("")},
        {{"-domain", "-key"}, withDomain("-key")},
        {{"-domain", "-h"}, withDomain("-h")},
        {{"-domain=-h"}, withDomain("-h")},
        {{"-domain", "--"}, withDomain("--")},
        {{"-domain", "---x"}, withDomain("---x")},
        {{"-domain", "a", "--domain=b"}, withDomain("b")},
        // What ends parsing, and what follows it is not looked at.
        {{"-domain", "x", "stray", "-key", "k"}, withDomain("x")},
        {{"-domain", "x", "", "-key", "k"}, withDomain("x")},
        {{"-domain", "x", "-", "-key", "k"}, withDomain("x")},
        {{"-domain", "x", "--", "-key", "k"}, withDomain("x")},
        {{"--", "-bogus"}, Options{}},
        {{"stray", "-h"}, Options{}},
        // Faults.
        {{"-bogus"}, fault("flag provided but not defined: -bogus")},
        {{"--bogus=1"}, fault("flag provided but not defined: -bogus")},
        {{"-Domain", "x"}, fault("flag provided but not defined: -Domain")},
        {{"-H"}, fault("flag provided but not defined: -H")},
        {{"-hx"}, fault("flag provided but not defined: -hx")},
        {{"-domain"}, fault("flag needs an argument: -domain")},
        {{"-key", "k", "--pem"}, fault("flag needs an argument: -pem")},
        {{"---domain", "x"}, fault("bad flag syntax: ---domain")},
        {{"-=x"}, fault("bad flag syntax: -=x")},
        {{"--="}, fault("bad flag syntax: --=")},
        // Help, in every spelling.
        {{"-h"}, HelpRequest{}},
        {{"--h"}, HelpRequest{}},
        {{"-help"}, HelpRequest{}},
        {{"--help"}, HelpRequest{}},
        {{"-h=1"}, HelpRequest{}},
        {{"--help="}, HelpRequest{}},
        {{"-domain=d", "-h"}, HelpRequest{}},
        // The first fault or help request wins.
        {{"-bogus", "-h"}, fault("flag provided but not defined: -bogus")},
        {{"-h", "-bogus"}, HelpRequest{}},
        {{"-domain=d", "-x", "---y"}, fault("flag provided but not defined: -x")},
        {{"---y", "-domain"}, fault("bad flag syntax: ---y")},
    };
    for (const OptionsCase& c : cases) {
        std::string shown;
        // Brackets each argument so empty and blank ones show in the failure text, e.g.
        // {"-domain", ""} appears as " [-domain] []".
        for (std::string_view arg : c.args) shown.append(" [").append(arg).append("]");
        EXPECT_EQ(parseOptions(c.args), c.expected) << "args:" << shown;
    }
}

// Options are listed by name, not in the order they are declared, each as "  -name string"
// followed by a tab-indented description line.
TEST(UsageText, ListsOptionsSortedByName) {
    EXPECT_EQ(usageText("./bin/certpull"),
              "Usage of ./bin/certpull:\n"
              "  -cmd string\n"
              "    \tnginx restart command\n"
              "  -domain string\n"
              "    \tdomain\n"
              "  -key string\n"
              "    \tcert key file path\n"
              "  -pem string\n"
              "    \tcert pem file path\n");
}

}  // namespace
}  // namespace certpull
