#include "config/sandbox_paths.h"

#include <sys/stat.h>

#include <algorithm>

#include "install/path_walk.h"
#include "util/result.h"

namespace certpull::runner {
namespace {

// Characters systemd would read otherwise than as written inside quotes.
bool quotable(std::string_view path) {
    return std::none_of(path.begin(), path.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
    });
}

}  // namespace

std::optional<std::string> writableDirectoryOf(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    // Walked as a run walks it, so a path another user could redirect, or a
    // FUSE mount of theirs, opens nothing; the walk stops at the directory
    // that exists, below which the run makes the rest.
    const Result<WalkedPath, WriteError> walked = walkPath(std::string(path), Levels::check);
    if (!walked || walked->directoryText == "/") return std::nullopt;
    return walked->directoryText;
}

std::vector<std::string> writableDirectories(const InstanceConfig& config) {
    std::vector<std::string> directories;
    for (const std::string* path : {&config.key, &config.pem}) {
        if (auto directory = writableDirectoryOf(*path)) directories.push_back(*directory);
    }
    if (!config.metricsDir.empty()) {
        // The metrics directory itself is written into, not its parent.
        if (auto directory = writableDirectoryOf(config.metricsDir + "/metrics")) {
            directories.push_back(*directory);
        }
    }
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    return directories;
}

bool isUnitInstanceName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ':' || c == '_' || c == '.' || c == '-';
    });
}

std::string dropInText(std::string_view source, const std::vector<std::string>& directories) {
    std::string text = "# Made by certpull-generator from ";
    text.append(source).append(
        ": the directories the key, the certificate\n"
        "# and the metrics go to, writable in the sandbox. Remade at every daemon-reload.\n"
        "[Service]\n");
    for (const std::string& directory : directories) {
        if (!quotable(directory)) {
            text +=
                "# left out, not expressible in a unit file: a directory with a quote, a "
                "backslash or a control character\n";
            continue;
        }
        text += "ReadWritePaths=\"-";
        for (const char c : directory) {
            // Specifiers start with '%'; "%%" is a literal one.
            text += c;
            if (c == '%') text += '%';
        }
        text += "\"\n";
    }
    return text;
}

}  // namespace certpull::runner
