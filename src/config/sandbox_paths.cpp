#include "config/sandbox_paths.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text.h"

namespace certpull::runner {
namespace {

// Characters systemd reads as written inside quotes: valid UTF-8 with no
// quote, backslash or control character.
bool quotable(std::string_view path) {
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t length = utf8Length(path, i);
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (length == 0 || c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
        i += length;
    }
    return true;
}

// A quoted word of a unit file: '%' starts a specifier everywhere and, on a
// command line, '$' a variable; doubled, each stands for itself.
std::string quoted(std::string_view path, bool commandLine) {
    std::string text = "\"";
    for (const char c : path) {
        text += c;
        if (c == '%' || (commandLine && c == '$')) text += c;
    }
    return text + "\"";
}

void sortUnique(std::vector<std::string>& items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

constexpr std::string_view unquotable =
    "# left out, not expressible in a unit file: a path with a quote, a backslash, a control "
    "character or bytes that are not UTF-8\n";

}  // namespace

bool isSystemTree(std::string_view directory) {
    constexpr std::array<std::string_view, 7> trees{"/",    "/etc",     "/usr", "/boot",
                                                    "/var", "/var/lib", "/home"};
    return std::find(trees.begin(), trees.end(), directory) != trees.end();
}

void SandboxPaths::add(const InstanceConfig& config, std::string_view instance,
                       TargetJudge& judge) {
    // Each target is judged as its writer walks it (the metrics file's
    // directory may be the exporter's), so a path another user could
    // redirect, or a FUSE mount of theirs, is never opened to the sandbox.
    std::vector<std::pair<std::string, Writer>> targets{{config.key, Writer::install},
                                                        {config.pem, Writer::install}};
    if (!config.metricsDir.empty()) {
        targets.emplace_back(metricsFileOf(config.metricsDir, instance), Writer::metrics);
    }
    for (const auto& [target, writer] : targets) {
        const std::optional<TargetDirectory> found = judge.directoryOf(target, writer);
        if (!found) continue;
        if (isSystemTree(found->directory)) {
            refused.push_back(found->directory);
            continue;
        }
        writable.push_back(found->directory);
        if (found->missing) (writer == Writer::metrics ? metricsToMake : toMake).push_back(target);
    }
}

void SandboxPaths::include(const SandboxPaths& other) {
    writable.insert(writable.end(), other.writable.begin(), other.writable.end());
    toMake.insert(toMake.end(), other.toMake.begin(), other.toMake.end());
    metricsToMake.insert(metricsToMake.end(), other.metricsToMake.begin(),
                         other.metricsToMake.end());
    refused.insert(refused.end(), other.refused.begin(), other.refused.end());
}

void SandboxPaths::settle() {
    sortUnique(writable);
    sortUnique(toMake);
    sortUnique(metricsToMake);
    sortUnique(refused);
}

std::string dropInText(std::string_view source, const SandboxPaths& paths, std::string_view maker) {
    std::string text = "# Made by certpull-generator from ";
    text.append(source).append(
        ": the directories the key, the certificate\n"
        "# and the metrics go to, writable in the sandbox. Remade at every daemon-reload.\n"
        "[Unit]\nSourcePath=");
    text.append(source).append("\n");
    for (const std::string& directory : paths.writable) {
        if (quotable(directory)) text += "RequiresMountsFor=" + quoted(directory, false) + "\n";
    }
    text += "\n[Service]\n";
    for (const std::string& tree : paths.refused) {
        text += "# left out: " + tree +
                " is a system tree, never made writable as a whole; give the file a directory "
                "of its own\n";
    }
    std::string make;
    for (const std::string& target : paths.toMake) {
        if (quotable(target)) make += " " + quoted(target, true);
    }
    std::string metrics;
    for (const std::string& target : paths.metricsToMake) {
        if (quotable(target)) metrics += " " + quoted(target, true);
    }
    if (!metrics.empty()) make.append(" ").append(metricsTargetsOption).append(metrics);
    if (!make.empty()) {
        // "+": the missing levels are made with full privileges before the
        // sandbox is set up, so that the directories exist to be made writable.
        text += "ExecStartPre=+";
        text.append(maker).append(" ").append(makeDirectoriesOption).append(make).append("\n");
    }
    for (const std::string& directory : paths.writable) {
        text += quotable(directory) ? "ReadWritePaths=" + quoted("-" + directory, false) + "\n"
                                    : std::string(unquotable);
    }
    return text;
}

}  // namespace certpull::runner
