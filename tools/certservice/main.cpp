// certservice: a stand-in certificate service for development and the end-to-end tests.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "authority.h"
#include "log.h"
#include "options.h"
#include "server.h"
#include "service.h"

namespace certpull::certservice {
namespace {

// Blocked in every thread (they inherit the mask) and read through a descriptor instead,
// so the accept loop sees them as one more event.
Result<UniqueFd> stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return fail("pthread_sigmask failed");
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!fd) return fail(std::string("signalfd: ") + std::strerror(errno));
    // A client that hangs up early must not kill the service through a write.
    ::signal(SIGPIPE, SIG_IGN);
    return fd;
}

// Written whole under a temporary name first, so a waiting script never reads half a pid.
Status writeReadyFile(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << ::getpid() << "\n";
        if (!out.flush()) return fail("write " + temporary.string() + " failed");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) return fail("rename " + path.string() + ": " + error.message());
    return {};
}

Status run(const Options& options) {
    auto signals = stopSignals();
    if (!signals) return fail(signals.error());
    auto authority = Authority::open(options.state);
    if (!authority) return fail(authority.error());
    auto tls = makeTlsContext(authority->serverCert(), authority->serverKey());
    if (!tls) return fail(tls.error());
    auto listener = listenOnLoopback(options.port);
    if (!listener) return fail(listener.error());

    if (options.readyFile) {
        if (auto written = writeReadyFile(*options.readyFile); !written) return written;
    }
    logLine("listening on https://127.0.0.1:" + std::to_string(options.port) + " (mode " +
            options.modeText + ", CA " + (options.state / "ca.pem").string() + ")");

    Service service(*authority, options.allowed, options.mode);
    auto served = serve(
        listener->get(), tls->get(),
        [&service](const Request& request, std::stop_token stop) {
            return service.handle(request, stop);
        },
        signals->get());
    if (options.readyFile) {
        std::error_code ignored;
        std::filesystem::remove(*options.readyFile, ignored);
    }
    if (served) logLine("stopped");
    return served;
}

}  // namespace
}  // namespace certpull::certservice

int main(int argc, char** argv) {
    using namespace certpull::certservice;
    auto options = parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "certservice: %s\n(see certservice --help)\n",
                     options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    auto ran = run(*options);
    if (!ran) {
        logLine(ran.error());
        return 1;
    }
    return 0;
}
