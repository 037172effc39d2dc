// certpull-generator: a systemd generator. At boot and at every daemon-reload
// it reads the instances in /etc/certpull/*.conf and gives certpull@<instance>
// and certpull.service a drop-in that makes the directories of their keys,
// certificates and metrics writable inside the sandbox (ProtectSystem=full
// keeps /etc read-only), so no drop-in is kept by hand and a path under /etc
// works like one under /var.
//
// It only writes into the directory systemd gives it. An instance it cannot
// read is left out with a line on standard error (the kernel log at boot); the
// run of that instance reports the fault itself. It never fails the boot.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/discovery.h"
#include "config/sandbox_paths.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

namespace {

using namespace certpull;
using namespace certpull::runner;

constexpr std::string_view dropInName = "certpull-paths.conf";
// A generator's output directory is a tmpfs of systemd's; a write to it stalls
// only if something is badly wrong.
constexpr std::chrono::seconds writeStall{10};

void note(const std::string& text) {
    std::fprintf(stderr, "certpull-generator: %s\n", text.c_str());
}

Status writeDropIn(const std::string& outputDir, const std::string& unit, const std::string& text) {
    const std::string directory = outputDir + "/" + unit + ".d";
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail("mkdir " + directory + ": " + errnoText(errno));
    }
    const std::string path = directory + "/" + std::string(dropInName);
    const UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail("open " + path + ": " + errnoText(errno));
    const std::array<std::string_view, 1> pieces{text};
    if (Status written = writeAll(fd.get(), pieces, writeStall); !written) {
        return fail("write " + path + ": " + written.error());
    }
    return {};
}

int generate(const std::string& outputDir) {
    const auto instances = findInstances(std::string(defaultConfigDir), {}, true);
    if (!instances) {
        // No configuration directory: nothing to make writable.
        if (instances.error().error == ENOENT) return 0;
        note(instances.error().message);
        return 0;
    }
    std::set<std::string> everyDirectory;
    for (const FoundInstance& instance : *instances) {
        const Result<InstanceConfig> config = loadConfig(instance.configPath, instance.configDir);
        if (!config) {
            note(config.error() + " (left out)");
            continue;
        }
        const std::vector<std::string> directories = writableDirectories(*config);
        everyDirectory.insert(directories.begin(), directories.end());
        if (!isUnitInstanceName(instance.name)) {
            note(instance.configPath + ": no unit certpull@" + instance.name +
                 ".service can name it; only certpull.service covers it");
            continue;
        }
        if (Status written = writeDropIn(outputDir, "certpull@" + instance.name + ".service",
                                         dropInText(instance.configPath, directories));
            !written) {
            note(written.error());
        }
    }
    const std::string source = std::string(defaultConfigDir) + "/*.conf";
    if (Status written =
            writeDropIn(outputDir, "certpull.service",
                        dropInText(source, {everyDirectory.begin(), everyDirectory.end()}));
        !written) {
        note(written.error());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // systemd passes the normal, early and late output directories.
    if (argc != 2 && argc != 4) {
        note("usage: certpull-generator NORMAL-DIR [EARLY-DIR LATE-DIR]");
        return 2;
    }
    return generate(argv[1]);
}
