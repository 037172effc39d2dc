#include "tls/served_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "tls/certificate_info.h"
#include "tls/lookup.h"
#include "tls/pem.h"
#include "util/host_port.h"
#include "util/text.h"
#include "util/unique_fd.h"

// The check asks the server as a client would and compares what it presents
// with the installed leaf byte for byte. Nothing is verified: a server that
// presents the installed certificate serves it, whoever signed it, and one
// that presents another does not, however trusted that one is.

namespace certpull {
namespace {

using Clock = std::chrono::steady_clock;
using SslContext = Handle<SSL_CTX, SSL_CTX_free>;
using Ssl = Handle<SSL, SSL_free>;

struct Target {
    std::string host;  // without brackets
    unsigned port = 0;
    bool name = false;  // a name to look up, not an address
};

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;  // as messages show it: "127.0.0.1:443", "[::1]:443"
};

std::string describe(int family, const std::string& host, unsigned port) {
    return (family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// An address literal of family, or nullopt.
std::optional<Endpoint> endpointOf(int family, const std::string& host, unsigned port) {
    Endpoint endpoint;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(endpoint.address);
        if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return std::nullopt;
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        endpoint.length = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
        if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        endpoint.length = sizeof in6;
    }
    endpoint.text = describe(family, host, port);
    return endpoint;
}

Result<Target> parseAddress(const std::string& address) {
    std::optional<HostPort> parsed = parseHostPort(address);
    if (!parsed) return fail("address " + quote(address) + ": not " + std::string(hostPortForm));
    Target target{std::move(parsed->host), parsed->port, false};
    target.name = !parsed->bracketed && !endpointOf(AF_INET, target.host, 0);
    return target;
}

// What one check is asked and keeps: its schedule, and the names of the run
// whose lookups timed out.
struct Tries {
    const CheckSchedule& schedule;
    TimedOutNames& timedOut;
};

std::string timedOutText(const CheckSchedule& schedule) {
    return "timed out after " + durationText(schedule.tryBound);
}

std::string noAddress(const std::string& host, const std::string& why) {
    return "resolving " + host + ": " + why;
}

LookupName lookupName(const Target& target) {
    return LookupName{asciiLower(target.host), target.port, false};
}

// The addresses to try: the one given, or those the name has, looked up
// with the try's bound so that a name server that never answers cannot hold
// the run.
Result<std::vector<Endpoint>> endpointsOf(const Target& target, Tries& tries,
                                          Clock::time_point deadline) {
    if (!target.name) {
        const int family = target.host.find(':') == std::string::npos ? AF_INET : AF_INET6;
        return std::vector<Endpoint>{*endpointOf(family, target.host, target.port)};
    }
    const LookupName name = lookupName(target);
    auto found = lookUp(name, deadline);
    if (!found) {
        LookupFailure& failure = found.error();
        if (failure.kind == LookupFailure::Kind::memory) throw std::bad_alloc();
        if (failure.kind == LookupFailure::Kind::timedOut) {
            tries.timedOut.add(name);
            return fail(noAddress(name.host, timedOutText(tries.schedule)));
        }
        // What does not resolve is told in this check's words; libcurl's,
        // which the lookup keeps for certpull's line, would name it twice.
        if (failure.kind != LookupFailure::Kind::notStarted) {
            return fail(noAddress(name.host, "no address"));
        }
        return fail(std::move(failure.cause));
    }
    std::vector<Endpoint> endpoints;
    for (const Address& address : *found) {
        if (auto endpoint = endpointOf(address.family, address.text, target.port)) {
            endpoints.push_back(std::move(*endpoint));
        }
    }
    return endpoints;
}

// Waits until fd is ready for events; false when the deadline came first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left));
        // An error on the socket is ready too: the next call on it tells what it is.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

Result<UniqueFd> connectTo(const Endpoint& endpoint, const Tries& tries,
                           Clock::time_point deadline) {
    const auto failed = [&](const std::string& why) {
        return fail("connect " + endpoint.text + ": " + why);
    };
    UniqueFd fd(
        ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed(errnoText(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address),
                  endpoint.length) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS) return failed(errnoText(errno));
    if (!waitFor(fd.get(), POLLOUT, deadline)) return failed(timedOutText(tries.schedule));
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return failed(errnoText(error));
    return fd;
}

// Why the handshake failed, from OpenSSL's queue and the socket's errno.
std::string handshakeFault(int code, int savedErrno) {
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE) throw std::bad_alloc();
    if (code == SSL_ERROR_SSL && error != 0) {
        if (const char* reason = ERR_reason_error_string(error)) return reason;
    }
    if (code == SSL_ERROR_SYSCALL && savedErrno != 0) return errnoText(savedErrno);
    return "connection closed";
}

// The leaf one connection is shown (null when the server shows none), or why
// none came about.
// answer says which of the two it was.
Result<X509Cert> presentedLeaf(SSL_CTX* context, const Endpoint& endpoint, const Tries& tries,
                               const std::string& domain, Clock::time_point deadline,
                               Answer& answer) {
    answer = Answer::nothing;
    Result<UniqueFd> fd = connectTo(endpoint, tries, deadline);
    if (!fd) return fail(std::move(fd.error()));
    answer = Answer::noHandshake;
    const Ssl ssl(SSL_new(context));
    // A name TLS cannot carry (none, or past its 255 bytes) is not sent: the
    // server's default certificate is then what it presents.
    const bool sni = !domain.empty() && domain.size() <= TLSEXT_MAXLEN_host_name;
    if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1 ||
        (sni && SSL_set_tlsext_host_name(ssl.get(), domain.c_str()) != 1)) {
        throw std::bad_alloc();
    }
    const std::string prefix = "TLS handshake with " + endpoint.text + ": ";
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int done = SSL_connect(ssl.get());
        if (done == 1) break;
        const int savedErrno = errno;
        const int code = SSL_get_error(ssl.get(), done);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            std::string why = prefix + handshakeFault(code, savedErrno);
            ERR_clear_error();
            return fail(std::move(why));
        }
        if (!waitFor(fd->get(), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
            return fail(prefix + timedOutText(tries.schedule));
        }
    }
    return X509Cert(SSL_get1_peer_certificate(ssl.get()));
}

bool sameDer(const X509* certificate, std::string_view expected) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length < 0) throw std::bad_alloc();  // a certificate that was decoded encodes again
    const bool same = std::string_view(reinterpret_cast<const char*>(der),
                                       static_cast<std::size_t>(length)) == expected;
    OPENSSL_free(der);
    return same;
}

// How a presented certificate that is not the installed one is named.
std::string presentedText(const X509* certificate) {
    const CertificateInfo info = certificateInfo(certificate);
    return (info.subject.empty() ? std::string("empty subject") : info.subject) + " (notAfter " +
           utcTimeText(info.notAfter) + ")";
}

// One try: served, or what the server presented instead.
ServedCheck tryOnce(SSL_CTX* context, const Target& target, Tries& tries, const std::string& domain,
                    std::string_view expected, Clock::time_point deadline) {
    Result<std::vector<Endpoint>> endpoints = endpointsOf(target, tries, deadline);
    if (!endpoints) return {false, std::move(endpoints.error()), Answer::nothing};
    ServedCheck last{false, noAddress(target.host, "no address"), Answer::nothing};
    // The first address that shows a certificate answers for the name, as a
    // browser would take it; the last failure is told when none does.
    for (const Endpoint& endpoint : *endpoints) {
        Result<X509Cert> leaf =
            presentedLeaf(context, endpoint, tries, domain, deadline, last.answer);
        if (!leaf) {
            last.presented = std::move(leaf.error());
            continue;
        }
        if (!*leaf) return {false, "no certificate"};
        if (sameDer(leaf->get(), expected)) return {true, {}};
        return {false, presentedText(leaf->get())};
    }
    return last;
}

bool knownMute(const Target& target, const Tries& tries) {
    return target.name && tries.timedOut.contains(lookupName(target));
}

Result<ServedCheck> check(const std::string& address, const std::string& domain,
                          std::string_view expected, Tries& tries) {
    Result<Target> target = parseAddress(address);
    if (!target) return fail(std::move(target.error()));
    const CheckSchedule& schedule = tries.schedule;
    const auto mute = [&] {
        return ServedCheck{false, noAddress(lookupName(*target).host, timedOutText(schedule)),
                           Answer::nothing};
    };
    if (knownMute(*target, tries)) return mute();
    const SslContext context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw std::bad_alloc();
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // Nothing secret is sent and nothing presented is trusted, so a server
    // whose key or signature the default level refuses is still compared.
    SSL_CTX_set_security_level(context.get(), 0);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + schedule.bound;
    ServedCheck last{false, {}};
    int inRow = 0;
    for (int i = 0; i < schedule.tries; ++i) {
        std::this_thread::sleep_until(start + schedule.settle + i * schedule.spacing);
        const Clock::time_point now = Clock::now();
        if (now + schedule.tryBound > end) break;
        ServedCheck seen =
            tryOnce(context.get(), *target, tries, domain, expected, now + schedule.tryBound);
        if (seen.served) {
            if (++inRow >= schedule.matches) return seen;
            continue;
        }
        inRow = 0;
        last = std::move(seen);
        if (knownMute(*target, tries)) return mute();
    }
    if (last.presented.empty()) {
        last.presented = "the installed certificate on " + std::to_string(inRow) + " tries in a " +
                         "row of the " + std::to_string(schedule.matches) + " needed";
    }
    return last;
}

}  // namespace

Result<ServedCheck> checkServed(const std::string& address, const std::string& domain,
                                std::string_view expectedLeafDer, TimedOutNames& timedOut,
                                const CheckSchedule& schedule) {
    Tries tries{schedule, timedOut};
    // Nothing the handshakes leave on the queue concerns later users of it.
    try {
        Result<ServedCheck> result = check(address, domain, expectedLeafDer, tries);
        ERR_clear_error();
        return result;
    } catch (const std::bad_alloc&) {
        ERR_clear_error();
        return fail(std::string(outOfMemory));
    }
}

}  // namespace certpull
