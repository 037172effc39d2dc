/*
 * Reads and parses an instance's configuration file. readConfigText opens the file through
 * openToRead and requires both its directory and the file itself to pass trusted. It also requires
 * the file to be regular and caps the text at about a megabyte. forEachSetting splits the text
 * into trimmed key=value lines and hands each to a callback, stopping at the first fault.
 * parseConfig's callback maps names through the keys table onto InstanceConfig members, checking
 * each value's form and refusing repeats; after that it enforces the required keys. loadConfig
 * runs the read and then the parse.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "install/path_walk.h"
#include "util/host_port.h"
#include "util/mount_owner.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

// Far above any real configuration: a file this long is not one.
constexpr std::size_t maxConfigBytes = 1 << 20;

// Builds the location prefix of an error, e.g. at("a.conf", 3) gives "a.conf:3: ".
std::string at(std::string_view file, std::size_t line) {
    return std::string(file) + ":" + std::to_string(line) + ": ";
}

// Strips spaces and tabs at both ends only, so " \tx y " gives "x y". An all-blank line becomes
// empty.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Drops one matching pair of double or single quotes, so "'a b'" gives "a b". A lone quote or a
// mismatched pair like "\"a'" stays as it is.
std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// What a value must be, beyond its key's being known.
enum class Form { any, absolutePath, address };

// Each row ties a key name to the InstanceConfig string member its value is stored in. parseConfig
// assigns through this pointer to member.
struct Key {
    std::string_view name;
    std::string InstanceConfig::*field;  // null for reload
    bool required;
    Form form;
};

// parseConfig's seenOn array is indexed by position in this table. Its required check dereferences
// field, so a row with a null field must stay not required.
constexpr std::array keys = {
    Key{"domain", &InstanceConfig::domain, true, Form::any},
    Key{"key", &InstanceConfig::key, true, Form::absolutePath},
    Key{"pem", &InstanceConfig::pem, true, Form::absolutePath},
    Key{"cmd", &InstanceConfig::cmd, false, Form::any},
    // A run's working directory is no place the operator chose (under systemd, "/").
    Key{"metrics_dir", &InstanceConfig::metricsDir, false, Form::absolutePath},
    Key{"check_address", &InstanceConfig::checkAddress, false, Form::address},
    Key{"reload", nullptr, false, Form::any},
};

// Returns keys.size() for an unknown name, so only names in the table should be passed.
constexpr std::size_t indexOf(std::string_view name) {
    std::size_t index = 0;
    while (index < keys.size() && keys[index].name != name) ++index;
    return index;
}

// Why a given value does not have its key's form, or nullopt.
std::optional<std::string> misshapen(const Key& key, std::string_view value) {
    if (value.empty()) return std::nullopt;  // empty is as if not given
    if (key.form == Form::absolutePath) return notAbsolutePath(key.name, value);
    if (key.form == Form::address && !parseHostPort(value)) {
        return std::string(key.name) + " is " + quote(value) + ", not " + std::string(hostPortForm);
    }
    return std::nullopt;
}

// A file the effective user alone (or root) could have written, on a file
// system whose word on that can be taken and that holds files as written
// (in /proc, a root process's cmdline is root's and its text another user's);
// the error names what was found.
Status trusted(int fd, const struct stat& info, std::string_view path, std::string_view what) {
    // The checks run in order: mount, file-system type, owner, write bits. The first that fails
    // ends the call.
    if (std::optional<std::string> mount = untrustedMount(fd)) {
        return fail(std::string(what) + " " + std::string(path) + ": " + *mount);
    }
    // If fstatfs itself fails, the pseudo-file-system check is skipped rather than counted as a
    // failure.
    if (struct statfs system{}; ::fstatfs(fd, &system) == 0) {
        if (std::optional<std::string_view> pseudo = pseudoFileSystem(system.f_type)) {
            return fail(std::string(what) + " " + std::string(path) +
                        ": on a pseudo file system (" + std::string(*pseudo) + ")");
        }
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return fail(std::string(what) + " " + std::string(path) + ": owned by uid " +
                    std::to_string(info.st_uid) + ", not by root or uid " +
                    std::to_string(::geteuid()));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // Masking with 07777 drops the file-type bits. For example, a file with mode 0664 fails
        // here with "mode 0664 lets group or others write it".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return fail(std::string(what) + " " + std::string(path) + ": mode " + mode +
                    " lets group or others write it");
    }
    return {};
}

}  // namespace

// Looks only at the leading '/': "/../x" passes and "etc/x" fails. An empty value fails too, which
// is why callers skip empty values before calling.
std::optional<std::string> notAbsolutePath(std::string_view key, std::string_view value) {
    if (value.starts_with('/')) return std::nullopt;
    return std::string(key) + " is " + quote(value) + ", not an absolute path";
}

Status forEachSetting(std::string_view text, std::string_view file, const SettingSink& sink) {
    std::size_t lineNumber = 0;
    // A final line without a newline is still read, and a trailing newline adds no extra line.
    // Blank and comment lines are counted as well, so reported numbers match the file.
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        ++lineNumber;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        // Only a '#' as the first non-blank character makes a comment. A '#' later on the line is
        // part of the value.
        if (line.empty() || line.front() == '#') continue;
        // The line splits at the first '=', so "cmd = a=b" gives the name "cmd" and the value
        // "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return fail(at(file, lineNumber) + "not a key=value line");
        }
        const std::string_view name = trim(line.substr(0, equals));
        const std::string_view value = unquote(trim(line.substr(equals + 1)));
        if (std::optional<std::string> fault = sink(name, value, lineNumber)) {
            return fail(at(file, lineNumber) + *fault);
        }
    }
    return {};
}

Result<InstanceConfig> parseConfig(std::string_view text, std::string_view file) {
    InstanceConfig config;
    // Zero means "not given", since line numbers start at 1.
    std::array<std::size_t, keys.size()> seenOn{};  // 0: not given
    Status parsed = forEachSetting(
        text, file,
        [&](std::string_view name, std::string_view value,
            std::size_t lineNumber) -> std::optional<std::string> {
            std::size_t index = 0;
            while (index < keys.size() && keys[index].name != name) ++index;
            if (index == keys.size()) return "unknown key " + quote(name);
            if (seenOn[index] != 0) {
                return "key " + quote(name) + " given twice (first on line " +
                       std::to_string(seenOn[index]) + ")";
            }
            seenOn[index] = lineNumber;
            // The line is recorded before the form is checked, so a malformed value still counts
            // as given.
            if (auto why = misshapen(keys[index], value)) return why;
            if (keys[index].field) {
                config.*keys[index].field = value;
            } else if (value == "always" || value == "changed") {
                // reloadAlways is assigned only when reload is given. Otherwise it keeps whatever
                // InstanceConfig starts with.
                config.reloadAlways = value == "always";
            } else {
                return "reload is " + quote(value) + ", not \"changed\" or \"always\"";
            }
            return std::nullopt;
        });
    if (!parsed) return fail(std::move(parsed.error()));
    // Holds the line cmd was given on, or 0 if it was not given.
    config.cmdLine = seenOn[indexOf("cmd")];
    for (std::size_t index = 0; index < keys.size(); ++index) {
        // A required key fails both when it was never given and when its value was empty; seenOn
        // picks which message. The keys are checked in table order, so domain is reported before
        // key and pem.
        if (keys[index].required && (config.*keys[index].field).empty()) {
            return fail(std::string(file) + (seenOn[index] ? ": empty key " : ": missing key ") +
                        quote(keys[index].name));
        }
    }
    return config;
}

Result<std::string> readConfigText(const std::string& path) {
    // Walked as a key's path is, so no other user could have led it here.
    Result<OpenedFile, std::string> opened = openToRead(path);
    if (!opened) return fail(std::move(opened.error()));
    struct stat info {};
    // The directory is checked before the file itself.
    if (::fstat(opened->directory.get(), &info) != 0) {
        return fail("stat " + opened->directoryText + ": " + errnoText(errno));
    }
    if (Status usable = trusted(opened->directory.get(), info, opened->directoryText,
                                "configuration directory");
        !usable) {
        return fail(std::move(usable.error()));
    }
    const UniqueFd& fd = opened->file;
    if (::fstat(fd.get(), &info) != 0) {
        return fail("stat " + path + ": " + errnoText(errno));
    }
    // A directory, FIFO or device is refused before any byte is read.
    if (!S_ISREG(info.st_mode)) return fail(path + ": not a regular file");
    if (Status usable = trusted(fd.get(), info, path, "configuration"); !usable) {
        return fail(std::move(usable.error()));
    }
    std::string text;
    std::array<char, 8192> chunk;  // only what read() put there is looked at
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        // A read interrupted by a signal is retried rather than failed.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("read " + path + ": " + errnoText(errno));
        if (got == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
        // The size is checked after each append. Reading therefore stops with "too long" within
        // one chunk past the limit.
        if (text.size() > maxConfigBytes) return fail(path + ": too long");
    }
    return text;
}

Result<InstanceConfig> loadConfig(const std::string& path) {
    auto text = readConfigText(path);
    if (!text) return fail(std::move(text.error()));
    return parseConfig(*text, path);
}

// For example, ("/var/m", "web") gives "/var/m/certpull-web.prom". A trailing slash on metricsDir
// is not removed.
std::string metricsFileOf(std::string_view metricsDir, std::string_view instance) {
    std::string path(metricsDir);
    path.append("/certpull-").append(instance).append(".prom");
    return path;
}

}  // namespace certpull
