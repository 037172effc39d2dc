/*
 * Loads the host-wide client certificate setting from "client.conf" in a configuration directory,
 * or reports that there is none when the file is absent. The text comes from readConfigText, so it
 * passes the same directory, ownership, mount and mode checks as an instance's configuration.
 * forEachSetting then feeds it line by line to a callback that accepts only client_cert and
 * client_key, each at most once. A final check requires both to hold a value.
 */
#include "config/client_setting.h"

#include <sys/stat.h>

#include <cerrno>

#include "config/config.h"
#include "install/path_walk.h"
#include "util/text.h"

namespace certpull {

Result<std::optional<ClientPaths>> loadClientSetting(const std::string& directory) {
    const std::string path = directory + "/" + std::string(clientSettingName) + ".conf";
    // The name is looked up only once the walk has judged every mount on the
    // way, so none that would never answer is asked; a refusal is the read's.
    struct stat info {};
    // Only an ENOENT from lstat after walkPath returns true counts as "no file". Any other outcome
    // goes on to readConfigText, which then reports its own error for the path.
    if (walkPath(path, Levels::check) && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    auto text = readConfigText(path);
    if (!text) return fail(std::move(text.error()));
    ClientPaths paths;
    // These hold the line each key first appeared on. Zero means not seen, which works because
    // forEachSetting counts lines from 1.
    std::size_t certLine = 0, keyLine = 0;
    Status parsed = forEachSetting(*text, path,
                                   [&](std::string_view name, std::string_view value,
                                       std::size_t line) -> std::optional<std::string> {
                                       const bool cert = name == "client_cert";
                                       if (!cert && name != "client_key")
                                           return "unknown key " + quote(name);
                                       std::size_t& seen = cert ? certLine : keyLine;
                                       if (seen != 0) {
                                           return "key " + quote(name) +
                                                  " given twice (first on line " +
                                                  std::to_string(seen) + ")";
                                       }
                                       // The line is recorded before the value is looked at, so an
                                       // empty value still counts as given. A second line with the
                                       // same key is then refused.
                                       seen = line;
                                       if (value.empty()) return std::nullopt;
                                       if (auto fault = notAbsolutePath(name, value)) {
                                           return fault;
                                       }
                                       (cert ? paths.certificate : paths.key) = value;
                                       return std::nullopt;
                                   });
    if (!parsed) return fail(std::move(parsed.error()));
    // When both values are empty, client_cert is the one reported. An empty value that was seen
    // gives "empty key"; a key never given gives "missing key".
    if (paths.certificate.empty() || paths.key.empty()) {
        const bool cert = paths.certificate.empty();
        return fail(path + ((cert ? certLine : keyLine) != 0 ? ": empty key " : ": missing key ") +
                    quote(cert ? "client_cert" : "client_key"));
    }
    return paths;
}

}  // namespace certpull
