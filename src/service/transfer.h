#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/body_encoding.h"
#include "service/client_identity.h"
#include "service/curl_handles.h"
#include "service/lookup_name.h"
#include "service/trust_store.h"
#include "util/result.h"
#include "util/secret.h"

namespace certpull {

// One GET, without following redirects.
struct HopRequest {
    std::string url;
    std::optional<std::string> proxy;    // as libcurl takes it; none means direct
    std::optional<std::string> referer;  // set on a redirected request
    // When the first hop of the request began: the whole request is bounded too.
    std::chrono::steady_clock::time_point requestStart = std::chrono::steady_clock::now();
};

struct HopReply {
    long status = 0;
    std::optional<std::string> location;  // the Location header as the server wrote it
    std::optional<std::string> encoding;  // the Content-Encoding header
    std::optional<std::string> type;      // the Content-Type header
    SecretText body;                      // as it came, still encoded
};

struct HopFailure {
    bool afterHeaders = false;  // the reply's headers had arrived: a read failure
    std::string cause;
};

struct HopState;

// What the exchanges of one session share: the trust store, read once, the
// addresses looked up, and the libcurl handle, whose cache keeps the
// connection to the service open from one exchange to the next. Each
// exchange sets every option of the handle afresh.
//
// One easy handle rather than a share object (CURL_LOCK_DATA_CONNECT): the
// exchanges run one after another in one thread, which an easy handle's own
// connection cache serves with no locks and no second handle; and
// curl_easy_reset clears every option between two exchanges while it keeps
// the live connections.
class Channel {
  public:
    explicit Channel(TrustSources sources) : trust(std::move(sources)) {}
    // The handle's connections and TLS contexts point back into it.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    TrustStore trust;
    // Shown on the exchange's connection, a hop to the service's origin only;
    // the session holds it.
    const ClientIdentity* client = nullptr;
    std::vector<std::pair<LookupName, std::string>> addresses;  // names looked up, their entries
    TimedOutNames timedOut;  // names not looked up again: they fail at once
    // The exchange under way: a connection calls back with the channel, as
    // it may outlive the exchange that opened it.
    HopState* active = nullptr;
    // Last, so that it goes first: its cleanup closes sockets through the channel.
    CurlEasy curl;
};

// One exchange over channel's handle, on a connection it keeps or a new one.
std::expected<HopReply, HopFailure> transfer(const HopRequest& request, Channel& channel);

}  // namespace certpull
