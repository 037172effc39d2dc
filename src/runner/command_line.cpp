/*
 * Turns the arguments after the program's name into a run request, a help or version request, or a
 * usage fault whose line starts with "certpull-run: ". Arguments are read left to right, so --help
 * or --version returns as soon as it is read, and any argument after it goes unread. Combination
 * rules are checked only after the loop, once every flag is known.
 */
#include "runner/command_line.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/text.h"

namespace certpull::runner {
namespace {

UsageFault fault(std::string text) {
    return UsageFault{"certpull-run: " + std::move(text)};
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args) {
    RunRequest request;
    bool list = false;
    bool optionsOver = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-", any argument not starting with "-", and everything after "--" are instance
        // names: "certpull-run -- --web" runs an instance named "--web".
        if (optionsOver || !arg.starts_with("-") || arg == "-") {
            request.instances.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsOver = true;
            continue;
        }
        // "--state-dir=/tmp/s" splits into name "--state-dir" and value "/tmp/s"; without '=',
        // equals is npos and substr(0, npos) gives the whole argument.
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        std::optional<std::string_view> inlineValue;
        if (equals != std::string_view::npos) inlineValue = arg.substr(equals + 1);
        if (name == "--config-dir" || name == "--state-dir") {
            std::string_view value;
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // The next argument is taken as the value even when it starts with "-":
                // "--config-dir --all" makes "--all" the directory.
                value = args[++i];
            } else {
                return fault("option '" + std::string(name) + "' requires an argument");
            }
            // Also catches "--config-dir=", whose inline value is present but empty.
            if (value.empty()) return fault("option '" + std::string(name) + "' needs a directory");
            (name == "--config-dir" ? request.configDir : request.stateDir) = value;
            continue;
        }
        // A flag given with "=" is a fault; the known flags get their own message, and anything
        // else is unrecognized.
        if (inlineValue) {
            if (name == "--cron" || name == "--force" || name == "--check" || name == "--all" ||
                name == "--list" || name == "--help" || name == "--version") {
                return fault("option '" + std::string(name) + "' doesn't allow an argument");
            }
            return fault("unrecognized option " + quote(arg));
        }
        if (arg == "--help") return HelpRequest{};
        if (arg == "--version") return VersionRequest{};
        if (arg == "--cron") {
            request.cron = true;
        } else if (arg == "--force") {
            request.force = true;
        } else if (arg == "--check") {
            request.mode = Mode::check;
        } else if (arg == "--all") {
            request.all = true;
        } else if (arg == "--list") {
            list = true;
        } else {
            return fault("unrecognized option " + quote(arg));
        }
    }
    // Checked after the loop so that the order of flags does not matter: "--check --list" and
    // "--list --check" both fail.
    if (list) {
        if (request.mode == Mode::check || request.force || request.cron) {
            return fault("--list takes no --check, --force or --cron");
        }
        request.mode = Mode::list;
        // --list alone lists every instance.
        if (request.instances.empty()) request.all = true;
    }
    // Reached by "--all web", and by "--list --all web", since --list sets all only when no names
    // were given.
    if (request.all && !request.instances.empty()) {
        return fault("--all and instance names exclude each other");
    }
    // Neither names nor --all: "certpull-run --cron" alone is a fault.
    if (!request.all && request.instances.empty()) return fault("no instance given");
    for (const std::string& instance : request.instances) {
        // Only an explicit empty argument ("") yields an empty name here.
        if (instance.empty()) return fault("an empty instance name");
    }
    return request;
}

std::string usageText() {
    return "Usage: certpull-run [--cron] [--force] [--check] [--config-dir DIR] [--state-dir DIR]\n"
           "                    (INSTANCE... | --all)\n"
           "       certpull-run [--config-dir DIR] [--state-dir DIR] --list [INSTANCE...]\n"
           "       certpull-run --version | --help\n"
           "Renews each INSTANCE (DIR/INSTANCE.conf, or a path holding \"/\") with the\n"
           "certificate service, installing and reloading only what changed.\n"
           "  --all             every *.conf of the config dir, names in byte order\n"
           "  --cron            print nothing for renewed and unchanged instances\n"
           "  --force           install and reload even when nothing changed\n"
           "  --check           ask and compare only: write nothing, run nothing\n"
           "  --list            the installed certificates and last runs; asks nothing\n"
           "  --config-dir DIR  where instances are (default /etc/certpull)\n"
           "  --state-dir DIR   where runs are remembered (default /var/lib/certpull)\n"
           "Exit status: 0 all done, 1 an instance failed, 2 usage or configuration fault,\n"
           "3 installed but not served.\n";
}

}  // namespace certpull::runner
