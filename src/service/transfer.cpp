#include "service/transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <new>
#include <string_view>
#include <vector>

#include "service/body_encoding.h"
#include "service/curl_handles.h"
#include "service/library_memory.h"
#include "service/lookup_name.h"
#include "service/transfer_bounds.h"
#include "util/text.h"

namespace certpull {

// What the callbacks of one transfer see and record.
struct HopState {
    using Clock = TransferBounds::Clock;
    using Route = TransferBounds::Route;

    explicit HopState(const HopRequest& request)
        : bounds(request.requestStart, Clock::now(), routeOf(request.proxy)) {}

    const std::uint64_t failuresBefore = libraryAllocationFailures();
    CURL* curl = nullptr;
    TrustStore* trust = nullptr;
    TransferBounds bounds;
    long blockStatus = 0;  // status of the header block being read
    bool headersDone = false;
    bool bodyTooLarge = false;
    bool outOfMemory = false;  // an allocation failed in a callback
    bool bodyStarted = false;
    // The request has gone out on the connection now in use: header blocks
    // before it are a proxy's answers to CONNECT.
    bool requestSent = false;
    int socketError = 0;  // why the last socket could not be opened
    int fatalAlert = -1;  // the description of a fatal alert the peer sent
    std::optional<std::string> expiredCause;
    std::vector<curl_socket_t> sockets;  // opened for this exchange, not yet closed
    SecretText body;

    // Whether OpenSSL or libcurl failed to allocate during this exchange.
    bool librariesOutOfMemory() const { return libraryAllocationFailures() != failuresBefore; }

    HopState(const HopState&) = delete;
    HopState& operator=(const HopState&) = delete;

  private:
    static Route routeOf(const std::optional<std::string>& proxy) {
        if (!proxy || proxy->starts_with("socks")) return Route::direct;
        return proxy->starts_with("https://") ? Route::tlsProxy : Route::proxy;
    }
};

namespace {

using Clock = HopState::Clock;
using Route = HopState::Route;

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
    return std::any_of(sockets.begin(), sockets.end(), [](curl_socket_t fd) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    });
}

bool tlsEstablished(CURL* curl) {
    curl_off_t micros = 0;
    return curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &micros) == CURLE_OK && micros > 0;
}

long statusOfLine(std::string_view line) {
    const auto space = line.find(' ');
    if (!line.starts_with("HTTP/") || space == std::string_view::npos) return 0;
    long status = 0;
    std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    return status;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<HopState*>(user);
    const std::string_view line(data, size * count);
    const auto now = Clock::now();
    state.bounds.noteData(now);
    if (line == "\r\n" || line == "\n") {
        // A block that ends before the request went out is a proxy's answer
        // to CONNECT, also on the fresh connection libcurl retries on when a
        // kept one turns out closed.
        if (!state.requestSent) {
            if (state.bounds.awaitingTunnel()) state.bounds.noteTunnelAnswered(now);
        } else if (state.blockStatus >= 200) {
            state.headersDone = true;
        }
    } else if (line.starts_with("HTTP/")) {
        state.blockStatus = statusOfLine(line);
    }
    return line.size();
}

// The length the server declared, so that the body is allocated once; -1 when unknown.
curl_off_t declaredLength(CURL* curl) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        return -1;
    }
    return length;
}

// No exception may cross libcurl: a failed allocation ends the transfer and is told.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<HopState*>(user);
    const size_t bytes = size * count;
    state.bounds.noteData(Clock::now());
    if (!state.bodyStarted) {
        state.bodyStarted = true;
        const curl_off_t declared = declaredLength(state.curl);
        if (declared > static_cast<curl_off_t>(maxBodyBytes)) {
            state.bodyTooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (declared > 0) {
            try {
                state.body.reserve(static_cast<std::size_t>(declared));
            } catch (const std::bad_alloc&) {
                state.outOfMemory = true;
                return CURL_WRITEFUNC_ERROR;
            }
        }
    }
    if (state.body.size() + bytes > maxBodyBytes) {
        state.bodyTooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        reserveBodyFor(state.body, state.body.size() + bytes);
    } catch (const std::bad_alloc&) {
        state.outOfMemory = true;
        return CURL_WRITEFUNC_ERROR;
    }
    state.body.append(data, bytes);
    return bytes;
}

// libcurl calls this at least once a second in every phase; the phases are
// read off the sockets, the TLS callbacks and libcurl's TLS timer, since its
// own connect timeout would cover all of them at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& state = *static_cast<HopState*>(user);
    const auto now = Clock::now();
    if (!state.bounds.connected() && anyConnected(state.sockets)) state.bounds.noteConnected(now);
    if (!state.bounds.secured() && tlsEstablished(state.curl)) state.bounds.noteSecured(now);
    try {
        state.expiredCause = state.bounds.expired(now);
    } catch (const std::bad_alloc&) {
        state.outOfMemory = true;
        return 1;
    }
    return state.expiredCause ? 1 : 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& state = *static_cast<HopState*>(user);
    const curl_socket_t fd =
        socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) {
        state.socketError = errno;
        return fd;
    }
    // A new connection, a retry's too, sends the request anew.
    state.requestSent = false;
    try {
        state.sockets.push_back(fd);
    } catch (const std::bad_alloc&) {
        state.outOfMemory = true;
        close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

// A connection keeps the callback it was opened with, so this one is given
// the channel: the connection may close in a later exchange, or at the end.
int onCloseSocket(void* user, curl_socket_t fd) {
    if (HopState* state = static_cast<Channel*>(user)->active) {
        auto& sockets = state->sockets;
        sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    }
    return close(fd);
}

// Called once the connection is ready for the request, a kept one at once:
// the connect phase of this exchange is over.
int onPrerequest(void* user, char*, char*, int, int) {
    auto& state = *static_cast<HopState*>(user);
    const auto now = Clock::now();
    state.bounds.noteConnected(now);
    state.bounds.noteSecured(now);
    state.requestSent = true;
    return CURL_PREREQFUNC_OK;
}

// Where a TLS context keeps its channel, for onTlsInfo; the context lives as
// long as its connection, over several exchanges.
int channelIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// libcurl tells when the service's handshake ends (its TLS timer), not when an
// https proxy's does. Through such a proxy the first handshake to end on any
// of the transfer's contexts is the proxy's: the service's starts only once
// the proxy has answered CONNECT. The certificate check would come sooner,
// but a proxy that stalls after sending its certificate has not finished.
void onTlsInfo(const SSL* ssl, int where, int value) {
    const auto* channel =
        static_cast<Channel*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), channelIndex()));
    HopState* state = channel ? channel->active : nullptr;
    if (!state) return;
    // A server that refuses the client's certificate says so only in its
    // alert, which libcurl words as a failed read or handshake.
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value >> 8) == SSL3_AL_FATAL) {
        state->fatalAlert = value & 0xff;
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && state->bounds.awaitingProxyHandshake()) {
        state->bounds.noteProxySecured(Clock::now());
    }
}

// Called for the service's context and for an https proxy's alike.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    auto& channel = *static_cast<Channel*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    const int index = channelIndex();
    if (index < 0 || !SSL_CTX_set_ex_data(ctx, index, &channel)) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set_info_callback(ctx, onTlsInfo);
    // The service's records carry the key: each one read is wiped once
    // libcurl has it, and what is left when the connection goes.
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    return channel.trust.attach(ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

std::string userAgent() {
    return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

// Every option of the exchange; the program decides proxy, trust and redirects itself.
bool configure(CURL* curl, const HopRequest& request, Channel& channel, HopState& state,
               curl_slist* headers, const std::string& agent, char* errorBuffer) {
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // No built-in CA locations: the trust store decides alone.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    set(CURLOPT_SSL_CTX_DATA, &channel);
    // An empty proxy and no-proxy list keep libcurl from reading the environment.
    set(CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);  // inflated here, see decodedBody
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_HTTPHEADER, headers);
    if (request.referer) set(CURLOPT_REFERER, request.referer->c_str());
    // For the service alone, not an https proxy (CURLOPT_PROXY_SSLCERT*).
    // The key stays in the identity's wiped memory: libcurl reads it in place.
    if (const ClientIdentity* client = channel.client) {
        curl_blob certificate{const_cast<char*>(client->certificate.data()),
                              client->certificate.size(), CURL_BLOB_COPY};
        curl_blob key{const_cast<char*>(client->key.data()), client->key.size(), CURL_BLOB_NOCOPY};
        set(CURLOPT_SSLCERT_BLOB, &certificate);
        set(CURLOPT_SSLCERTTYPE, "PEM");
        set(CURLOPT_SSLKEY_BLOB, &key);
        set(CURLOPT_SSLKEYTYPE, "PEM");
    }
    // The whole connect phase is bounded per phase by the progress callback;
    // this is only a backstop at the sum of those bounds.
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::chrono::milliseconds(TransferBounds::connectLimit + TransferBounds::tunnelLimit +
                                      TransferBounds::handshakeLimit + std::chrono::seconds(5))
                .count()));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, &state);
    set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, &state);
    set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, &channel);
    set(CURLOPT_PREREQFUNCTION, onPrerequest);
    set(CURLOPT_PREREQDATA, &state);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &state);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &state);
    return ok;
}

std::optional<std::string> header(CURL* curl, const char* name) {
    curl_header* found = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) {
        return std::nullopt;
    }
    return std::string(found->value);
}

// A store that could not read its sources for want of descriptors or memory
// says nothing about the peer, so that is the cause, not the verdict.
bool failedOnTrust(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CERTPROBLEM;
}

// libcurl refuses a header line longer than this (the status line and a
// Location too) as if memory had run out; only the allocations it did not
// make, and no words of its own, tell the limit from the real thing.
bool headerLineRefused(CURLcode code, const HopState& state, const char* errorBuffer) {
    return code == CURLE_OUT_OF_MEMORY && !state.librariesOutOfMemory() && errorBuffer[0] == '\0' &&
           !state.headersDone && (state.blockStatus != 0 || tlsEstablished(state.curl));
}

std::string failureCause(CURLcode code, const HopState& state, const char* errorBuffer) {
    if (state.outOfMemory || state.librariesOutOfMemory()) return outOfMemory;
    if (headerLineRefused(code, state, errorBuffer)) {
        return "response header line longer than " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) +
               " KiB";
    }
    if (code == CURLE_OUT_OF_MEMORY) return outOfMemory;
    if (state.bodyTooLarge) return bodyTooLarge();
    // libcurl words a socket it could not open as a server it could not reach.
    if (code == CURLE_COULDNT_CONNECT && state.socketError != 0) {
        return "socket: " + errnoText(state.socketError);
    }
    if (state.expiredCause) return *state.expiredCause;
    if (auto refused = refusedByAlert(state.fatalAlert)) return std::move(*refused);
    if (failedOnTrust(code) && state.trust->resourceFault()) {
        return "trust store: " + *state.trust->resourceFault();
    }
    if (errorBuffer[0] != '\0') return errorBuffer;
    return curl_easy_strerror(code);
}

// What hands a name's addresses to libcurl (CURLOPT_RESOLVE):
// "host:port:addr,[addr6]".
std::string resolveEntry(const LookupName& name, const std::vector<Address>& addresses) {
    std::string entry = name.host + ":" + std::to_string(name.port) + ":";
    for (const Address& address : addresses) {
        if (&address != &addresses.front()) entry += ',';
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
        // on a "[" + text + "]" temporary.
        const bool v6 = address.family == AF_INET6;
        if (v6) entry += '[';
        entry += address.text;
        if (v6) entry += ']';
    }
    return entry;
}

// The entry of a name the channel looked up before, or nullptr.
const std::string* knownAddress(const Channel& channel, const LookupName& name) {
    for (const auto& [known, entry] : channel.addresses) {
        if (known == name) return &entry;
    }
    return nullptr;
}

std::expected<HopReply, HopFailure> exchange(const HopRequest& request, Channel& channel,
                                             HopState& state) {
    // libcurl would add "Accept: */*"; the request carries no header of its own.
    CurlList headers(curl_slist_append(nullptr, "Accept:"));
    CurlList resolved;  // the addresses of the name looked up, if any
    const std::string agent = userAgent();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    if (!channel.curl) channel.curl.reset(curl_easy_init());
    CURL* const curl = channel.curl.get();
    if (!curl) {
        return std::unexpected(HopFailure{
            false, state.librariesOutOfMemory() ? outOfMemory : "cannot create an HTTP client"});
    }
    state.curl = curl;
    state.trust = &channel.trust;
    if (!headers || !configure(curl, request, channel, state, headers.get(), agent, errorBuffer)) {
        return std::unexpected(HopFailure{false, "cannot configure the HTTP client"});
    }
    // The first connection's name is looked up here, within the connect
    // bound, once for the channel: a kept connection needs no lookup, a new
    // one the same address.
    if (const auto name = nameToLookUp(request.url, request.proxy)) {
        const std::string* entry = knownAddress(channel, *name);
        if (!entry && channel.timedOut.contains(*name)) {
            return std::unexpected(HopFailure{false, state.bounds.lookupExpired(describe(*name))});
        }
        if (!entry) {
            auto found = lookUp(*name, state.bounds.lookupDeadline());
            if (!found && found.error().kind == LookupFailure::Kind::timedOut) {
                channel.timedOut.add(*name);
                return std::unexpected(
                    HopFailure{false, state.bounds.lookupExpired(describe(*name))});
            }
            if (!found) return std::unexpected(HopFailure{false, std::move(found.error().cause)});
            entry = &channel.addresses.emplace_back(*name, resolveEntry(*name, *found)).second;
        }
        resolved.reset(curl_slist_append(nullptr, entry->c_str()));
        if (!resolved) return std::unexpected(HopFailure{false, outOfMemory});
        if (curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved.get()) != CURLE_OK) {
            return std::unexpected(HopFailure{false, "cannot configure the HTTP client"});
        }
    }
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        return std::unexpected(
            HopFailure{state.headersDone, failureCause(code, state, errorBuffer)});
    }
    // libcurl takes a reply whose header block was cut off as complete.
    if (!state.headersDone) {
        return std::unexpected(
            HopFailure{false, "connection closed before the response headers were complete"});
    }
    HopReply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.location = header(curl, "Location");
    reply.encoding = header(curl, "Content-Encoding");
    reply.type = header(curl, "Content-Type");
    reply.body = std::move(state.body);
    return reply;
}

// Ends an exchange on the channel's handle: every option goes back to its
// default, so that the handle points to nothing of the exchange (its state,
// headers, error buffer) and the next one starts from nothing but the
// connections kept.
class ActiveExchange {
  public:
    ActiveExchange(Channel& channel, HopState& state) : channel_(channel) {
        channel_.active = &state;
    }
    ActiveExchange(const ActiveExchange&) = delete;
    ActiveExchange& operator=(const ActiveExchange&) = delete;
    ~ActiveExchange() {
        if (channel_.curl) curl_easy_reset(channel_.curl.get());
        channel_.active = nullptr;
    }

  private:
    Channel& channel_;
};

}  // namespace

std::expected<HopReply, HopFailure> transfer(const HopRequest& request, Channel& channel) {
    HopState state(request);
    const ActiveExchange active(channel, state);
    try {
        return exchange(request, channel, state);
    } catch (const std::bad_alloc&) {
        return std::unexpected(HopFailure{state.headersDone, outOfMemory});
    }
}

}  // namespace certpull
