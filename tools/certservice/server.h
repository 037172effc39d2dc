#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "http.h"
#include "ossl.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace certpull::certservice {

using Handler = std::function<Response(const Request&, std::stop_token)>;

// TLS 1.2 or 1.3 with ALPN "http/1.1", presenting cert.
Result<TlsContext> makeTlsContext(X509* cert, EVP_PKEY* key);

// A listening TCP socket on 127.0.0.1 only.
Result<UniqueFd> listenOnLoopback(std::uint16_t port);

// Serves each accepted connection on its own thread (one request, then close) until
// signalFd becomes readable; then cuts the open connections short and returns once every
// connection thread has ended.
Status serve(int listenFd, SSL_CTX* tls, const Handler& handler, int signalFd);

}  // namespace certpull::certservice
