#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

// One instance's configuration file.
struct InstanceConfig {
    std::string domain;
    std::string key;
    std::string pem;
    std::string cmd;  // one text, " && " and all, as the reload stage takes it
    std::string metricsDir;
    std::string checkAddress;
    bool reloadAlways = false;  // reload=always: install and reload on every run
    std::size_t cmdLine = 0;    // the line cmd is on, for the faults its programs have
};

// <metricsDir>/certpull-<instance>.prom: the one file an instance's metrics
// go to, which its run writes and the generator makes room for.
std::string metricsFileOf(std::string_view metricsDir, std::string_view instance);

// Takes one key=value pair of a settings file, and its line: nothing, or
// what is wrong with it, which the reader puts after "<file>:<line>: ".
using SettingSink = std::function<std::optional<std::string>(
    std::string_view name, std::string_view value, std::size_t line)>;

// Hands each key=value line of text to sink in turn. Blank lines and lines
// starting with '#' are skipped; a CR at the end of a line is dropped, blanks
// around the key and the value are trimmed, and one pair of matching quotes
// around the value goes. Nothing else is interpreted.
Status forEachSetting(std::string_view text, std::string_view file, const SettingSink& sink);

// What is wrong with a path value of key that is not absolute, or nothing.
// A run's working directory is no place the operator chose (under systemd,
// "/"), so a setting's paths are absolute.
std::optional<std::string> notAbsolutePath(std::string_view key, std::string_view value);

// Reads an instance's key=value lines, as forEachSetting does. key, pem and
// metrics_dir must be absolute paths, check_address host:port. The error is
// the configuration fault: "<file>:<line>: <what>", or "<file>: <what>" for a
// key that is missing.
Result<InstanceConfig> parseConfig(std::string_view text, std::string_view file);

// The text of the file at path, held to loadConfig's rules.
Result<std::string> readConfigText(const std::string& path);

// Reads and parses the file at path, which is reached as a key's path is
// (see openToRead: every directory on the way and every link followed
// passes the owner rules) and must be a regular file owned by root or the
// effective user and writable by neither group nor others; so must the
// directory that really holds it. Neither may be on a pseudo file system
// such as /proc. The error is the configuration fault, naming what was found.
Result<InstanceConfig> loadConfig(const std::string& path);

}  // namespace certpull
