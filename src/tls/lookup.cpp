#include "tls/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "util/result.h"
#include "util/text.h"

// libcurl's own lookup runs getaddrinfo on a thread that its cleanup joins,
// so a name server that never answers holds a run for as long as the
// system's resolver retries (timeout × attempts, minutes), whatever bound is
// set. The name is looked up here instead, with glibc's getaddrinfo_a, whose
// helper thread nobody waits for: the hop stops waiting at its deadline, and
// the process can exit while that thread is still inside getaddrinfo. libcurl
// is handed the addresses, so it never looks anything up itself; the served
// check connects to them.

namespace certpull {
namespace {

// One lookup handed to glibc: the request and everything it points to.
struct PendingLookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};

    PendingLookup() = default;
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;
    ~PendingLookup() {
        if (request.ar_result) freeaddrinfo(request.ar_result);
    }
};

// Lookups still running when their hop stopped waiting: glibc's thread
// writes into them when getaddrinfo returns, so they are never freed. Held
// here, reachable, rather than lost; never destroyed, not even at exit.
void abandon(std::unique_ptr<PendingLookup> pending) {
    static auto* abandoned = new std::vector<std::unique_ptr<PendingLookup>>;
    try {
        abandoned->push_back(std::move(pending));
    } catch (const std::bad_alloc&) {
        static_cast<void>(pending.release());
    }
}

timespec untilDeadline(std::chrono::steady_clock::duration left) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

// libcurl's words for a name that does not resolve, so that the message is
// the one it has always been.
std::string unresolved(const LookupName& name) {
    return std::string(name.proxy ? "Could not resolve proxy: " : "Could not resolve host: ") +
           name.host;
}

using Found = std::expected<std::vector<Address>, LookupFailure>;

Found failure(LookupFailure::Kind kind, std::string cause) {
    return std::unexpected(LookupFailure{kind, std::move(cause)});
}

Found addressesOf(const LookupName& name, const addrinfo* found) {
    std::vector<Address> addresses;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (at->ai_family == AF_INET) {
            address = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
        } else if (at->ai_family == AF_INET6) {
            address = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
        }
        if (!address || !inet_ntop(at->ai_family, address, text, sizeof text)) continue;
        addresses.push_back({at->ai_family, text});
    }
    if (addresses.empty()) return failure(LookupFailure::Kind::unresolved, unresolved(name));
    return addresses;
}

}  // namespace

std::string describe(const LookupName& name) {
    return (name.proxy ? "proxy " : "") + name.host;
}

Found lookUp(const LookupName& name, std::chrono::steady_clock::time_point deadline) {
    auto pending = std::make_unique<PendingLookup>();
    pending->host = name.host;
    pending->service = std::to_string(name.port);
    // What libcurl asks for: any family, stream sockets.
    pending->hints.ai_family = AF_UNSPEC;
    pending->hints.ai_socktype = SOCK_STREAM;
    pending->hints.ai_flags = AI_NUMERICSERV;
    pending->request.ar_name = pending->host.c_str();
    pending->request.ar_service = pending->service.c_str();
    pending->request.ar_request = &pending->hints;
    gaicb* requests[] = {&pending->request};
    // Fails only when glibc cannot queue the request or start its thread.
    if (const int started = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); started != 0) {
        const std::string why = started == EAI_MEMORY  ? std::string(outOfMemory)
                                : started == EAI_AGAIN ? errnoText(EAGAIN)
                                                       : lowerFirst(gai_strerror(started));
        return failure(LookupFailure::Kind::notStarted,
                       "resolving " + describe(name) + ": cannot start the lookup: " + why);
    }
    int status = EAI_INPROGRESS;
    while ((status = gai_error(&pending->request)) == EAI_INPROGRESS) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            const int cancelled = gai_cancel(&pending->request);
            if (cancelled == EAI_ALLDONE) continue;
            if (cancelled != EAI_CANCELED) abandon(std::move(pending));
            return std::unexpected(LookupFailure{LookupFailure::Kind::timedOut, {}});
        }
        const timespec wait = untilDeadline(deadline - now);
        const gaicb* waiting[] = {&pending->request};
        gai_suspend(waiting, 1, &wait);  // returns at the end, at a signal or when the time is up
    }
    if (status == EAI_MEMORY) return failure(LookupFailure::Kind::memory, outOfMemory);
    if (status != 0) return failure(LookupFailure::Kind::unresolved, unresolved(name));
    return addressesOf(name, pending->request.ar_result);
}

}  // namespace certpull
