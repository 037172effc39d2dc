#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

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
    SecretText body;                      // as it came, still encoded
};

struct HopFailure {
    bool afterHeaders = false;  // the reply's headers had arrived: a read failure
    std::string cause;
};

// A reply body larger than this, inflated, is refused.
inline constexpr std::size_t maxBodyBytes = 16 * 1024 * 1024;
// The message states the bound in whole MiB.
static_assert(maxBodyBytes % (1024 * 1024) == 0);

std::expected<HopReply, HopFailure> transfer(const HopRequest& request, TrustStore& trust);

// A reply's body as the server meant it: inflated for gzip (or deflate), at
// most maxBodyBytes. The error is the cause of a read failure.
Result<SecretText> decodedBody(SecretText body, const std::optional<std::string>& encoding);

}  // namespace certpull
