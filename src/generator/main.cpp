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
//
// A directory that does not exist yet cannot be made writable: systemd skips
// a missing "-" path when it sets up the sandbox. So the drop-in names the
// directory itself, never one above it, and runs
// `certpull-generator --make-directories TARGET... [--metrics TARGET...]`
// first, with full privileges ("+"), which makes the missing levels of each
// target's path under the rules of its writer: certpull's own write stage,
// or for a metrics file the metrics writer's.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/discovery.h"
#include "config/instance_name.h"
#include "config/sandbox_paths.h"
#include "install/path_walk.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

namespace {

using namespace certpull;
using namespace certpull::runner;

constexpr std::string_view dropInName = "certpull-paths.conf";
// Where the package installs this program, as the units name /usr/bin/certpull-run.
constexpr std::string_view installedPath = "/usr/lib/systemd/system-generators/certpull-generator";
// A generator's output directory is a tmpfs of systemd's; a write to it stalls
// only if something is badly wrong.
constexpr std::chrono::seconds writeStall{10};

// One line each: a file name with a line break must not forge a second one
// in the boot log, so the text goes out as quote() shows it, less its quotes.
void note(const std::string& text) {
    const std::string shown = quote(text);
    std::fprintf(stderr, "certpull-generator: %.*s\n", static_cast<int>(shown.size() - 2),
                 shown.c_str() + 1);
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
    SandboxPaths every;
    TargetJudge judge;
    for (const FoundInstance& instance : *instances) {
        // certpull-run refuses such an instance, so its paths open nothing.
        if (!isInstanceName(instance.name)) {
            note(instance.configPath + ": " + std::string(instanceNameRule) + " (left out)");
            continue;
        }
        const Result<InstanceConfig> config = loadConfig(instance.configPath);
        if (!config) {
            note(config.error() + " (left out)");
            continue;
        }
        SandboxPaths own;
        own.add(*config, instance.name, judge);
        every.include(own);
        own.settle();
        if (Status written = writeDropIn(outputDir, "certpull@" + instance.name + ".service",
                                         dropInText(instance.configPath, own, installedPath));
            !written) {
            note(written.error());
        }
    }
    every.settle();
    if (Status written = writeDropIn(outputDir, "certpull.service",
                                     dropInText(defaultConfigDir, every, installedPath));
        !written) {
        note(written.error());
    }
    return 0;
}

// The step before the sandbox: the missing levels of each target's path made
// as its writer makes them, certpull's write stage or, after --metrics, the
// metrics writer. A level the rules refuse is left to the run, which reports
// it in its own words, so this never fails the unit.
int makeDirectories(int count, char** targets) {
    Owners owners = Owners::trusted;
    for (int i = 0; i < count; ++i) {
        // Every target is an absolute path, so none is taken for the option.
        if (targets[i] == metricsTargetsOption) {
            owners = Owners::anyDirectory;
            continue;
        }
        if (auto walked = walkPath(targets[i], Levels::create, owners); !walked) {
            note(walked.error().reason);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == makeDirectoriesOption) {
        return makeDirectories(argc - 2, argv + 2);
    }
    // systemd passes the normal, early and late output directories.
    if (argc != 2 && argc != 4) {
        note("usage: certpull-generator NORMAL-DIR [EARLY-DIR LATE-DIR]");
        note("usage: certpull-generator --make-directories TARGET... [--metrics TARGET...]");
        return 2;
    }
    return generate(argv[1]);
}
