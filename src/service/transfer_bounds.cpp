#include "service/transfer_bounds.h"

#include <algorithm>

namespace certpull {

std::optional<std::string> TransferBounds::expired(Clock::time_point now,
                                                   std::optional<Clock::duration> connected,
                                                   std::optional<Clock::duration> secured) const {
    if (!connected) {
        if (now - start_ > connectLimit) return "connection timeout after 30s";
        return std::nullopt;
    }
    if (!secured) {
        if (viaProxy_ && !tunnelAnsweredAt_) {
            if (now - (start_ + *connected) > tunnelLimit) {
                return "proxy did not answer the tunnel request within 1m0s";
            }
            return std::nullopt;
        }
        const auto handshakeStart = tunnelAnsweredAt_ ? *tunnelAnsweredAt_ : start_ + *connected;
        if (now - handshakeStart > handshakeLimit) return "TLS handshake timeout after 10s";
        return std::nullopt;
    }
    const auto lastActivity = std::max(start_ + *secured, lastData_.value_or(start_));
    if (now - lastActivity > idleLimit) return "no data received for 60s";
    return std::nullopt;
}

}  // namespace certpull
