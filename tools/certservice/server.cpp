/*
 * Serves TLS over a loopback TCP socket, one request per connection: makeTlsContext and
 * listenOnLoopback build what serve needs, and serve polls the listener, handing each accepted
 * socket to a Connections thread. That thread runs serveConnection: handshake, read the head,
 * parse it, call the handler, write one response, then close. The stop token and the socket
 * shutdowns in Connections are how a signal on signalFd cuts blocked threads short. Leaving serve
 * destroys Connections, which joins every thread.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "log.h"

namespace certpull::certservice {
namespace {

// Long enough for a debugger-paused client, short enough that a dead one lets go.
constexpr int kSocketTimeoutSeconds = 30;
// Checked only after a chunk is appended, so the buffer may grow to 16384 plus one 4096-byte
// chunk, 20480 bytes, before the head is refused.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength,
               const unsigned char* offered, unsigned int offeredLength, void*) {
    // Length-prefixed ALPN list. The sizeof minus one drops the literal's trailing NUL, so only
    // the prefix byte and the eight name bytes are passed.
    static const unsigned char kHttp11[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    // Succeeds only if the client's offer includes http/1.1.
    if (SSL_select_next_proto(&chosen, outLength, kHttp11, sizeof kHttp11 - 1, offered,
                              offeredLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;  // e.g. h2 only: go on without ALPN, HTTP/1.1 anyway
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// TCP_NODELAY sends the single response without Nagle's delay. The timeouts bound the blocking
// SSL_read and SSL_write on this socket, which accept4 left blocking. Failures here are ignored.
void configureSocket(int fd) {
    int on = 1;
    timeval timeout{.tv_sec = kSocketTimeoutSeconds, .tv_usec = 0};
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The request head up to the blank line that ends it.
Result<std::string> readHead(SSL* tls) {
    // The search runs over the whole buffer, so a terminator split across two reads is still
    // found. Bytes after the blank line are dropped.
    std::string buffer;
    char chunk[4096];
    while (true) {
        int n = SSL_read(tls, chunk, sizeof chunk);
        if (n <= 0) return fail("connection ended before the request did");
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (std::size_t end = buffer.find("\r\n\r\n"); end != std::string::npos)
            return buffer.substr(0, end);
        if (buffer.size() > kMaxHeadBytes) return fail("request head too large");
    }
}

Response badRequest(const std::string& why) {
    return {400,
            "{\"code\":400,\"msg\":\"bad request: " + why + "\",\"data\":null}",
            {{"Content-Type", "application/json; charset=utf-8"}}};
}

// On a failed write, the OpenSSL error queue is preferred when it holds an error, otherwise errno.
// After a good write, close_notify and then a TCP FIN are sent; the descriptor itself is closed by
// the worker that owns it.
void reply(SSL* tls, int fd, const Response& response) {
    std::string wire = serialize(response);
    if (SSL_write(tls, wire.data(), static_cast<int>(wire.size())) <= 0) {
        logLine(ERR_peek_error() != 0 ? "write failed: " + opensslError()
                                      : systemError("write failed"));
        return;
    }
    SSL_shutdown(tls);
    ::shutdown(fd, SHUT_WR);
}

// Each early return logs why the connection ended.
void serveConnection(int fd, SSL_CTX* context, const Handler& handler, std::stop_token stop) {
    configureSocket(fd);
    Tls tls(SSL_new(context));
    if (!tls || SSL_set_fd(tls.get(), fd) != 1) return logLine("tls: " + opensslError());
    if (SSL_accept(tls.get()) != 1) return logLine("tls handshake failed: " + opensslError());

    auto head = readHead(tls.get());
    if (!head) return logLine(head.error());
    auto request = parseRequest(*head);
    if (!request) {
        reply(tls.get(), fd, badRequest(request.error()));
        return logLine("- - 400 (" + request.error() + ")");
    }
    // The handler may return early once stop is requested, for example from a slow pause.
    Response response = handler(*request, stop);
    std::string line = request->method + " " + request->target + " ";
    // No reply is written after a stop; the connection just closes.
    if (stop.stop_requested()) return logLine(line + "dropped: stopping");
    reply(tls.get(), fd, response);
    logLine(line + std::to_string(response.status));
}

// The connection threads: each owns its socket; stopAll interrupts and joins them.
class Connections {
  public:
    // Joins every connection thread, so serve returns only after all of them end.
    ~Connections() { stopAll(); }

    // The thread owns the descriptor and closes it. self->fd keeps only the number for stopAll.
    // The handler is captured by reference and must outlive this object. Worker addresses stay
    // valid because the list holds unique_ptrs.
    void start(UniqueFd fd, SSL_CTX* context, const Handler& handler) {
        auto worker = std::make_unique<Worker>();
        Worker* self = worker.get();
        self->fd = fd.get();
        self->thread = std::jthread([this, self, context, &handler, stop = stop_.get_token(),
                                     fd = std::move(fd)]() mutable {
            serveConnection(fd.get(), context, handler, stop);
            {
                std::lock_guard lock(mutex_);
                self->fd = -1;  // before the close, so stopAll never touches a reused number
            }
            fd.reset();
            // Set last, so reap only destroys workers whose thread has nothing left to do and
            // whose join returns at once.
            self->done = true;
        });
        workers_.push_back(std::move(worker));
    }

    // Called on every pass of serve's loop. Erasing a Worker destroys its jthread, which joins.
    void reap() {
        workers_.remove_if([](const auto& worker) { return worker->done.load(); });
    }

    // Stop is requested first so handlers wake. The shutdowns run under the mutex to unblock reads
    // and writes on still-open sockets. clear then joins each thread through its jthread
    // destructor.
    void stopAll() {
        stop_.request_stop();
        {
            std::lock_guard lock(mutex_);
            for (const auto& worker : workers_)
                if (worker->fd >= 0) ::shutdown(worker->fd, SHUT_RDWR);
        }
        workers_.clear();
    }

  private:
    struct Worker {
        int fd = -1;
        // Atomic because the worker thread writes it while reap reads it.
        std::atomic<bool> done{false};
        std::jthread thread;
    };

    std::mutex mutex_;
    std::stop_source stop_;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace

Result<TlsContext> makeTlsContext(X509* cert, EVP_PKEY* key) {
    TlsContext context(SSL_CTX_new(TLS_server_method()));
    // Bounds the protocol to TLS 1.2 through 1.3, and check_private_key rejects a key that does
    // not match the certificate.
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate(context.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1)
        return fail("tls context: " + opensslError());
    SSL_CTX_set_alpn_select_cb(context.get(), selectAlpn, nullptr);
    return context;
}

Result<UniqueFd> listenOnLoopback(std::uint16_t port) {
    // Non-blocking, so the accept4 that follows poll returns EAGAIN instead of hanging if the
    // client has already gone.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(systemError("socket"));
    int on = 1;
    // Lets a restart bind the port while earlier connections linger in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(systemError("bind 127.0.0.1:" + std::to_string(port)));
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail(systemError("listen"));
    return fd;
}

Status serve(int listenFd, SSL_CTX* tls, const Handler& handler, int signalFd) {
    Connections connections;
    pollfd watched[] = {{listenFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    while (true) {
        // The one-second timeout makes reap run at least once a second even when idle.
        int ready = ::poll(watched, 2, 1000);
        connections.reap();
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(systemError("poll"));
        // Any event, error or hangup included, on signalFd ends the loop, and it is tested before
        // the listener, so no new connection is accepted once it fires.
        if (watched[1].revents != 0) return {};  // Connections' destructor ends the rest
        if ((watched[0].revents & POLLIN) == 0) continue;
        int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            connections.start(UniqueFd(client), tls, handler);
        } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
            logLine(systemError("accept"));
            // The listener stays readable when accept keeps failing, so without this pause the
            // loop would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of fds
        }
    }
}

}  // namespace certpull::certservice
