#pragma once

#include <expected>
#include <optional>
#include <string>

#include "service/trust_store.h"

namespace certpull {

// One GET, without following redirects.
struct HopRequest {
    std::string url;
    std::optional<std::string> proxy;    // as libcurl takes it; none means direct
    std::optional<std::string> referer;  // set on a redirected request
};

struct HopReply {
    long status = 0;
    std::optional<std::string> location;  // the Location header as the server wrote it
    std::string body;                     // inflated when the server sent gzip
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

}  // namespace certpull
