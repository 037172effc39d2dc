/*
 * Turns the command line into Options and holds the usage text. parseOptions walks the arguments
 * and setOption dispatches each name and value. A last check insists on --state, --port and
 * --allow, but --help stops parsing at once and skips that check.
 */
#include "options.h"

#include <charconv>
#include <string_view>

namespace certpull::certservice {

const char* const kUsage = R"(Usage: certservice --state DIR --port N --allow DOMAIN[,DOMAIN...]
                   [--mode MODE] [--ready-file PATH]

A stand-in certificate service for development and tests. It serves HTTPS on
127.0.0.1:N only, with a certificate from its own local CA, and answers
  GET /api/ssl?domain=D
with a fresh private key and a 90-day certificate for D (followed by the CA
certificate) when D is allowed, and with code 403 otherwise.

Options:
  --state DIR        keeps the local CA (ca.key, ca.pem) and the service's own
                     certificate (server.key, server.pem, for 127.0.0.1 and
                     localhost); created on first start, reused later.
                     Clients trust DIR/ca.pem.
  --port N           TCP port on 127.0.0.1 (1-65535).
  --allow LIST       comma-separated domains it serves (exact match); may be
                     given more than once.
  --mode MODE        what it does wrong (default normal):
                       normal        plain answers
                       error-status  status 500 with the same valid body
                       gzip          gzip bodies when Accept-Encoding has gzip
                       redirect:N    N relative 302 hops /r/1 ... /r/N first
                       slow:SECONDS  waits that long before every answer
  --ready-file PATH  once it listens, writes its pid to PATH (removed again on
                     a clean exit), so scripts can wait for the file.
  --help             prints this text.

Runs until SIGTERM or SIGINT, then exits 0. Logs one line per request
(method, target, status) to standard error.
)";

namespace {

Status setPort(Options& options, std::string_view text) {
    unsigned port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Unsigned from_chars refuses a sign, so "-1" fails, as do trailing characters; "08443" reads
    // as 8443.
    if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return fail("--port needs a number from 1 to 65535, not \"" + std::string(text) + "\"");
    options.port = static_cast<std::uint16_t>(port);
    return {};
}

// Appends, so repeated --allow options add up; "a,b" adds two domains, while "a,,b", a leading or
// trailing comma, or an empty value fails.
Status addAllowed(Options& options, std::string_view list) {
    while (true) {
        std::size_t comma = list.find(',');
        std::string_view domain = list.substr(0, comma);
        if (domain.empty()) return fail("--allow has an empty domain");
        options.allowed.emplace_back(domain);
        if (comma == std::string_view::npos) return {};
        list.remove_prefix(comma + 1);
    }
}

// A later --state, --port, --mode or --ready-file replaces an earlier one.
Status setOption(Options& options, std::string_view name, std::string_view value) {
    if (name == "state") {
        if (value.empty()) return fail("--state needs a directory");
        options.state = value;
    } else if (name == "port") {
        return setPort(options, value);
    } else if (name == "allow") {
        return addAllowed(options, value);
    } else if (name == "mode") {
        auto mode = parseMode(value);
        if (!mode) return fail("--mode: " + mode.error());
        options.mode = *mode;
        // Kept as typed for the startup log line.
        options.modeText = value;
    } else if (name == "ready-file") {
        if (value.empty()) return fail("--ready-file needs a path");
        options.readyFile = value;
    } else {
        return fail("unknown option --" + std::string(name));
    }
    return {};
}

}  // namespace

Result<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // Returning here skips the required-options check, so --help alone succeeds and later
        // arguments go unread.
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return options;
        }
        if (!argument.starts_with("--"))
            return fail("unexpected argument \"" + std::string(argument) + "\"");
        argument.remove_prefix(2);
        // Only the first '=' splits, so --state=a=b names the directory a=b, and "--=x" fails as
        // an unknown option.
        std::size_t equals = argument.find('=');
        std::string_view name = argument.substr(0, equals);
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken as the value even when it starts with --, so "--mode
            // --help" hands "--help" to parseMode.
            value = argv[++i];
        } else {
            return fail("--" + std::string(name) + " needs a value");
        }
        if (auto set = setOption(options, name, value); !set) return fail(set.error());
    }
    // port is still zero only when --port never appeared, since setPort refuses 0.
    if (options.state.empty() || options.port == 0 || options.allowed.empty())
        return fail("--state, --port and --allow are required");
    return options;
}

}  // namespace certpull::certservice
