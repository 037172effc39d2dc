#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace certpull {

// Time bounds of one HTTPS exchange, each measured on its own phase.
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

    void noteTunnelAnswered(Clock::time_point now) { tunnelAnsweredAt_ = now; }
    bool tunnelAnswered() const { return tunnelAnsweredAt_.has_value(); }
    void noteData(Clock::time_point now) { lastData_ = now; }

    // The cause, when a bound has run out. connected and secured are the
    // times since start at which TCP and TLS were established, if they were.
    std::optional<std::string> expired(Clock::time_point now,
                                       std::optional<Clock::duration> connected,
                                       std::optional<Clock::duration> secured) const;

private:
    Clock::time_point start_;
    bool viaProxy_;
    std::optional<Clock::time_point> tunnelAnsweredAt_;
    std::optional<Clock::time_point> lastData_;
};

}  // namespace certpull
