/*
 * Turns instance names or paths from the command line, or with `all` the config directory's
 * listing, into name and config-path pairs without reading any file. A bare name maps to
 * configDir/<name>.conf. A path keeps its text and takes its file's name, less ".conf". The
 * listing keeps only non-hidden "*.conf" entries, drops the client setting and sorts them by
 * bytes, so runs go in a fixed order.
 */
#include "config/discovery.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/client_setting.h"
#include "util/handle.h"
#include "util/path_text.h"
#include "util/result.h"
#include "util/text.h"

namespace certpull::runner {
namespace {

constexpr std::string_view configSuffix = ".conf";

}  // namespace

Result<std::vector<FoundInstance>, DiscoveryFault> findInstances(
    const std::string& configDir, const std::vector<std::string>& given, bool all) {
    std::vector<FoundInstance> instances;
    if (!all) {
        for (const std::string& one : given) {
            // A bare name such as "web" becomes configDir + "/web.conf". Only this branch refuses
            // the client setting's name.
            if (one.find('/') == std::string::npos) {
                if (one == clientSettingName) {
                    return std::unexpected(DiscoveryFault{
                        0, one + ": the host-wide client certificate setting, not an instance"});
                }
                instances.push_back({one, configDir + "/" + one + ".conf"});
                continue;
            }
            std::string name(lastPiece(one));
            // For example, "/srv/x/web.conf" gives "web". A file without the suffix keeps its
            // whole name.
            if (name.ends_with(configSuffix)) name.resize(name.size() - configSuffix.size());
            instances.push_back({std::move(name), one});
        }
        return instances;
    }
    // The handle closes the directory on each return below.
    const Handle<DIR, ::closedir> directory(::opendir(configDir.c_str()));
    if (!directory) {
        // errno is saved at once, before building the message can change it.
        const int error = errno;
        return std::unexpected(
            DiscoveryFault{error, "opendir " + configDir + ": " + errnoText(error)});
    }
    std::vector<std::string> names;
    // A directory holds finitely many entries; readdir ends with null.
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view file = entry->d_name;
        // Checking the size first keeps a file named exactly ".conf" from giving an empty name.
        if (file.size() > configSuffix.size() && file.ends_with(configSuffix) &&
            !file.starts_with(".")) {
            names.emplace_back(file.substr(0, file.size() - configSuffix.size()));
        }
    }
    // The host-wide client setting shares the directory and its suffix.
    std::erase(names, clientSettingName);
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
        std::string path = configDir + "/" + name + std::string(configSuffix);
        instances.push_back({std::move(name), std::move(path)});
    }
    return instances;
}

}  // namespace certpull::runner
