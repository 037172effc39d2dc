#include "config/sandbox_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "install/path_walk.h"
#include "util/handle.h"
#include "util/path_text.h"
#include "util/text.h"

namespace certpull::runner {
namespace {

// The names of the directory part of target; the last name is the target's
// own and not among them.
std::vector<std::string_view> directoryNames(std::string_view target) {
    std::vector<std::string_view> names = pathPieces(target);
    if (!target.ends_with('/') && !names.empty()) names.pop_back();
    return names;
}

std::string joined(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (!path.ends_with('/')) path += '/';
    path.append(name);
    return path;
}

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

std::optional<TargetDirectory> targetDirectoryOf(std::string_view target) {
    if (!target.starts_with('/')) return std::nullopt;
    std::string real = "/";
    std::vector<std::string_view> missing;
    bool anyMissing = false;
    // Each name is looked at once, so this ends with the path.
    for (const std::string_view name : directoryNames(target)) {
        if (name == ".") continue;
        if (!missing.empty()) {
            // Below a level still to be made, ".." is that level's parent.
            if (name == "..") {
                missing.pop_back();
            } else {
                missing.push_back(name);
            }
            continue;
        }
        const std::string next = joined(real, name);
        struct stat info {};
        if (::stat(next.c_str(), &info) != 0) {
            if (errno != ENOENT || name == "..") return std::nullopt;
            missing.push_back(name);
            anyMissing = true;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return std::nullopt;
        const Handle<char, ::free> resolved(::realpath(next.c_str(), nullptr));
        if (!resolved) return std::nullopt;
        real = resolved.get();
    }
    for (const std::string_view name : missing) real = joined(real, name);
    return TargetDirectory{real, anyMissing};
}

bool isSystemTree(std::string_view directory) {
    constexpr std::array<std::string_view, 7> trees{"/",    "/etc",     "/usr", "/boot",
                                                    "/var", "/var/lib", "/home"};
    return std::find(trees.begin(), trees.end(), directory) != trees.end();
}

void SandboxPaths::add(const InstanceConfig& config, std::string_view instance) {
    // Each target is judged as its writer walks it (the metrics file's
    // directory may be the exporter's), so a path another user could
    // redirect, or a FUSE mount of theirs, is never opened to the sandbox.
    std::vector<std::pair<std::string, Owners>> targets{{config.key, Owners::trusted},
                                                        {config.pem, Owners::trusted}};
    if (!config.metricsDir.empty()) {
        targets.emplace_back(metricsFileOf(config.metricsDir, instance), Owners::anyDirectory);
    }
    for (const auto& [target, owners] : targets) {
        if (!walkPath(target, Levels::check, owners)) continue;
        const std::optional<TargetDirectory> found = targetDirectoryOf(target);
        if (!found) continue;
        if (isSystemTree(found->directory)) {
            refused.push_back(found->directory);
            continue;
        }
        writable.push_back(found->directory);
        if (found->missing) toMake.push_back(target);
    }
}

void SandboxPaths::settle() {
    sortUnique(writable);
    sortUnique(toMake);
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
    if (!make.empty()) {
        // "+": the missing levels are made with full privileges before the
        // sandbox is set up, so that the directories exist to be made writable.
        text += "ExecStartPre=+";
        text.append(maker).append(" --make-directories").append(make).append("\n");
    }
    for (const std::string& directory : paths.writable) {
        text += quotable(directory) ? "ReadWritePaths=" + quoted("-" + directory, false) + "\n"
                                    : std::string(unquotable);
    }
    return text;
}

}  // namespace certpull::runner
