/*
 * Names the phase bound an exchange has exceeded, or nothing: idle once secured, connect before
 * any connection, tunnel while a proxy's CONNECT answer is awaited, else the handshake.
 */
#include "service/transfer_bounds.h"

#include <algorithm>

namespace certpull {

std::optional<std::string> TransferBounds::expired(Clock::time_point now) const {
    if (secured_) {
        if (now - std::max(*secured_, lastData_.value_or(*secured_)) > idleLimit) {
            return "no data received for 60s";
        }
        return std::nullopt;
    }
    if (!connected_) {
        if (now - start_ > connectLimit) return "connection timeout after 30s";
        return std::nullopt;
    }
    if (viaProxy_ && !tunnelAnswered_) {
        if (now - *connected_ > tunnelLimit) {
            return "proxy did not answer the tunnel request within 1m0s";
        }
        return std::nullopt;
    }
    // Through a proxy the handshake clock starts at the tunnel answer, directly at the connection.
    if (now - (viaProxy_ ? *tunnelAnswered_ : *connected_) > handshakeLimit) {
        return "TLS handshake timeout after 10s";
    }
    return std::nullopt;
}

}  // namespace certpull
