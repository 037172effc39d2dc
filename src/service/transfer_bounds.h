#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace certpull {

// Time bounds of one HTTPS exchange, each measured on its own phase. The
// exchange reports what it observed; expired() names the bound that ran out.
class TransferBounds {
  public:
    using Clock = std::chrono::steady_clock;

    // A name that does not resolve or a host that does not answer.
    static constexpr auto connectLimit = std::chrono::seconds(30);
    // A peer that accepts TCP but never finishes TLS.
    static constexpr auto handshakeLimit = std::chrono::seconds(10);
    // A proxy that accepts the connection but never answers CONNECT.
    static constexpr auto tunnelLimit = std::chrono::minutes(1);
    // A server that goes silent: no byte at all for this long ends the exchange.
    static constexpr auto idleLimit = std::chrono::seconds(60);

    TransferBounds(Clock::time_point start, bool viaProxy) : start_(start), viaProxy_(viaProxy) {}

    void noteConnected(Clock::time_point now) { connected_ = connected_.value_or(now); }
    void noteTunnelAnswered(Clock::time_point now) {
        tunnelAnswered_ = tunnelAnswered_.value_or(now);
    }
    void noteSecured(Clock::time_point now) { secured_ = secured_.value_or(now); }
    void noteData(Clock::time_point now) { lastData_ = now; }

    bool connected() const { return connected_.has_value(); }
    bool secured() const { return secured_.has_value(); }
    // Through a proxy, the first header block is its answer to CONNECT.
    bool awaitingTunnel() const { return viaProxy_ && !tunnelAnswered_ && !secured_; }

    std::optional<std::string> expired(Clock::time_point now) const {
        if (secured_) {
            if (now - std::max(*secured_, lastData_.value_or(*secured_)) <= idleLimit) return {};
            return "no data received for " + secondsText(idleLimit);
        }
        if (!connected_) {
            if (now - start_ <= connectLimit) return {};
            return "connection timeout after " + secondsText(connectLimit);
        }
        if (viaProxy_ && !tunnelAnswered_) {
            if (now - *connected_ <= tunnelLimit) return {};
            return "proxy did not answer the tunnel request within " + minutesText(tunnelLimit);
        }
        if (now - (viaProxy_ ? *tunnelAnswered_ : *connected_) <= handshakeLimit) return {};
        return "TLS handshake timeout after " + secondsText(handshakeLimit);
    }

  private:
    static std::string secondsText(std::chrono::seconds bound) {
        return std::to_string(bound.count()) + "s";
    }
    // As "1m0s": minutes, then the seconds left over.
    static std::string minutesText(std::chrono::seconds bound) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(bound);
        return std::to_string(minutes.count()) + "m" + secondsText(bound - minutes);
    }

    Clock::time_point start_;
    bool viaProxy_;
    std::optional<Clock::time_point> connected_;
    std::optional<Clock::time_point> tunnelAnswered_;
    std::optional<Clock::time_point> secured_;
    std::optional<Clock::time_point> lastData_;
};

}  // namespace certpull
