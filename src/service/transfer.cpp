#include "service/transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "service/curl_handles.h"
#include "service/transfer_bounds.h"

namespace certpull {
namespace {

using Clock = TransferBounds::Clock;

// What the callbacks of one transfer see and record.
struct HopState {
    explicit HopState(bool viaProxy) : bounds(Clock::now(), viaProxy) {}

    CURL* curl = nullptr;
    TrustStore* trust = nullptr;
    TransferBounds bounds;
    long blockStatus = 0;  // status of the header block being read
    bool headersDone = false;
    bool bodyTooLarge = false;
    std::optional<std::string> expiredCause;
    std::vector<curl_socket_t> sockets;  // opened for this exchange, not yet closed
    std::string body;
};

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
        // The first header block through a proxy is its answer to CONNECT.
        if (state.bounds.awaitingTunnel()) {
            state.bounds.noteTunnelAnswered(now);
        } else if (state.blockStatus >= 200) {
            state.headersDone = true;
        }
    } else if (line.starts_with("HTTP/")) {
        state.blockStatus = statusOfLine(line);
    }
    return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<HopState*>(user);
    const size_t bytes = size * count;
    state.bounds.noteData(Clock::now());
    if (state.body.size() + bytes > maxBodyBytes) {
        state.bodyTooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    state.body.append(data, bytes);
    return bytes;
}

// libcurl calls this at least once a second in every phase; the phases are
// read off the sockets and libcurl's TLS timer, since its own connect timeout
// would cover all of them at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& state = *static_cast<HopState*>(user);
    const auto now = Clock::now();
    if (!state.bounds.connected() && anyConnected(state.sockets)) state.bounds.noteConnected(now);
    if (!state.bounds.secured() && tlsEstablished(state.curl)) state.bounds.noteSecured(now);
    state.expiredCause = state.bounds.expired(now);
    return state.expiredCause ? 1 : 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& state = *static_cast<HopState*>(user);
    const curl_socket_t fd =
        socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) state.sockets.push_back(fd);
    return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
    auto& sockets = static_cast<HopState*>(user)->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    return close(fd);
}

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    auto& trust = *static_cast<HopState*>(user)->trust;
    return trust.attach(static_cast<SSL_CTX*>(sslContext)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

std::string userAgent() {
    return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

// Every option of the exchange; the program decides proxy, trust and redirects itself.
bool configure(CURL* curl, const HopRequest& request, HopState& state, curl_slist* headers,
               const std::string& agent, char* errorBuffer) {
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
    set(CURLOPT_SSL_CTX_DATA, &state);
    // An empty proxy and no-proxy list keep libcurl from reading the environment.
    set(CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_HTTPHEADER, headers);
    if (request.referer) set(CURLOPT_REFERER, request.referer->c_str());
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
    set(CURLOPT_CLOSESOCKETDATA, &state);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &state);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &state);
    return ok;
}

std::optional<std::string> locationHeader(CURL* curl) {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
        return std::nullopt;
    }
    return std::string(header->value);
}

std::string failureCause(CURLcode code, const HopState& state, const char* errorBuffer) {
    if (state.bodyTooLarge) {
        return "response body larger than " + std::to_string(maxBodyBytes >> 20) + " MiB";
    }
    if (state.expiredCause) return *state.expiredCause;
    if (errorBuffer[0] != '\0') return errorBuffer;
    return curl_easy_strerror(code);
}

}  // namespace

std::expected<HopReply, HopFailure> transfer(const HopRequest& request, TrustStore& trust) {
    // Everything the handle points to is declared before it, so it outlives
    // the handle's cleanup, which still calls back (to close sockets).
    // Only an http(s) proxy answers a CONNECT; a socks one tunnels while connecting.
    HopState state(request.proxy && !request.proxy->starts_with("socks"));
    // libcurl would add "Accept: */*"; the request carries no header of its own.
    CurlList headers(curl_slist_append(nullptr, "Accept:"));
    const std::string agent = userAgent();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CurlEasy curl(curl_easy_init());
    if (!curl) return std::unexpected(HopFailure{false, "cannot create an HTTP client"});
    state.curl = curl.get();
    state.trust = &trust;
    if (!headers || !configure(curl.get(), request, state, headers.get(), agent, errorBuffer)) {
        return std::unexpected(HopFailure{false, "cannot configure the HTTP client"});
    }
    const CURLcode code = curl_easy_perform(curl.get());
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
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    reply.location = locationHeader(curl.get());
    reply.body = std::move(state.body);
    return reply;
}

}  // namespace certpull
