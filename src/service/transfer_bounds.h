#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "util/progress_bound.h"
#include "util/text.h"

namespace certpull {

// Time bounds of one HTTPS exchange, each measured on its own phase, and of
// the whole request that the exchange is a hop of. The exchange reports what
// it observed; expired() names the bound that ran out.
class TransferBounds {
  public:
    using Clock = std::chrono::steady_clock;

    // How the exchange reaches the service: an http(s) proxy answers a CONNECT
    // first, an https one after a TLS handshake of its own; a socks proxy
    // tunnels while connecting, so it counts as direct here.
    enum class Route { direct, proxy, tlsProxy };

    // A name that does not resolve or a host that does not answer.
    static constexpr auto connectLimit = std::chrono::seconds(30);
    // A peer that accepts TCP but never finishes TLS: the service, or an https proxy.
    static constexpr auto handshakeLimit = std::chrono::seconds(10);
    // A proxy that accepts the connection but never answers CONNECT.
    static constexpr auto tunnelLimit = noProgressBound;
    // A server that goes silent: no byte at all for this long ends the exchange.
    static constexpr auto idleLimit = noProgressBound;
    // A server that keeps every phase alive with a byte now and then: every
    // hop together ends after this long, so a run always ends.
    static constexpr auto requestLimit = std::chrono::minutes(5);

    // requestStart: when the first hop of the request began; start: this hop.
    TransferBounds(Clock::time_point requestStart, Clock::time_point start, Route route)
        : requestStart_(requestStart), start_(start), route_(route) {}

    void noteConnected(Clock::time_point now) { connected_ = connected_.value_or(now); }
    void noteProxySecured(Clock::time_point now) { proxySecured_ = proxySecured_.value_or(now); }
    void noteTunnelAnswered(Clock::time_point now) {
        tunnelAnswered_ = tunnelAnswered_.value_or(now);
    }
    void noteSecured(Clock::time_point now) { secured_ = secured_.value_or(now); }
    void noteData(Clock::time_point now) { lastData_ = now; }

    bool connected() const { return connected_.has_value(); }
    bool secured() const { return secured_.has_value(); }
    // Through a proxy, the first header block is its answer to CONNECT.
    bool awaitingTunnel() const { return route_ != Route::direct && !tunnelAnswered_ && !secured_; }
    // Through an https proxy, the first TLS handshake to end is the proxy's.
    bool awaitingProxyHandshake() const {
        return route_ == Route::tlsProxy && !proxySecured_ && !tunnelAnswered_ && !secured_;
    }

    // A name is looked up at the start of the connect phase, within its bound
    // (or the whole request's, when that ends sooner).
    Clock::time_point lookupDeadline() const {
        return std::min(start_ + connectLimit, requestStart_ + requestLimit);
    }
    // Why a lookup of what ("host" or "proxy host") still running at
    // lookupDeadline() ended the exchange.
    std::string lookupExpired(const std::string& what) const {
        if (requestStart_ + requestLimit <= start_ + connectLimit) {
            return "request took longer than " + minutesText(requestLimit);
        }
        return "resolving " + what + " timed out after " + secondsText(connectLimit);
    }

    std::optional<std::string> expired(Clock::time_point now) const {
        if (now - requestStart_ > requestLimit) {
            return "request took longer than " + minutesText(requestLimit);
        }
        if (secured_) {
            if (now - std::max(*secured_, lastData_.value_or(*secured_)) <= idleLimit) return {};
            return "no data received for " + secondsText(idleLimit);
        }
        if (!connected_) {
            if (now - start_ <= connectLimit) return {};
            return "connection timeout after " + secondsText(connectLimit);
        }
        if (awaitingProxyHandshake()) {
            if (now - *connected_ <= handshakeLimit) return {};
            return "proxy TLS handshake timeout after " + secondsText(handshakeLimit);
        }
        if (route_ != Route::direct && !tunnelAnswered_) {
            if (now - proxySecured_.value_or(*connected_) <= tunnelLimit) return {};
            return "proxy did not answer the tunnel request within " + minutesText(tunnelLimit);
        }
        if (now - tunnelAnswered_.value_or(*connected_) <= handshakeLimit) return {};
        return "TLS handshake timeout after " + secondsText(handshakeLimit);
    }

  private:
    static std::string secondsText(std::chrono::seconds bound) { return durationText(bound); }
    // As "1m0s": minutes, then the seconds left over.
    static std::string minutesText(std::chrono::seconds bound) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(bound);
        return std::to_string(minutes.count()) + "m" + secondsText(bound - minutes);
    }

    Clock::time_point requestStart_;
    Clock::time_point start_;
    Route route_;
    std::optional<Clock::time_point> connected_;
    std::optional<Clock::time_point> proxySecured_;
    std::optional<Clock::time_point> tunnelAnswered_;
    std::optional<Clock::time_point> secured_;
    std::optional<Clock::time_point> lastData_;
};

}  // namespace certpull
