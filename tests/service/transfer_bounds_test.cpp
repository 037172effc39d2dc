#include "service/transfer_bounds.h"

#include <gtest/gtest.h>

namespace certpull {
namespace {

using namespace std::chrono_literals;
using Clock = TransferBounds::Clock;

const Clock::time_point t0{};

TEST(TransferBounds, EachPhaseHasItsOwnBound) {
    TransferBounds direct(t0, false);
    EXPECT_FALSE(direct.expired(t0 + 30s));
    EXPECT_EQ(direct.expired(t0 + 31s), "connection timeout after 30s");

    direct.noteConnected(t0 + 29s);  // the handshake's 10 s start only now
    EXPECT_FALSE(direct.expired(t0 + 39s));
    EXPECT_EQ(direct.expired(t0 + 40s), "TLS handshake timeout after 10s");

    direct.noteSecured(t0 + 38s);
    EXPECT_FALSE(direct.expired(t0 + 98s));
    direct.noteData(t0 + 90s);
    EXPECT_FALSE(direct.expired(t0 + 150s));
    EXPECT_EQ(direct.expired(t0 + 151s), "no data received for 60s");
}

TEST(TransferBounds, ProxyTunnelThenHandshake) {
    TransferBounds proxied(t0, true);
    proxied.noteConnected(t0 + 1s);
    EXPECT_TRUE(proxied.awaitingTunnel());
    EXPECT_FALSE(proxied.expired(t0 + 61s));
    EXPECT_EQ(proxied.expired(t0 + 62s), "proxy did not answer the tunnel request within 1m0s");

    proxied.noteTunnelAnswered(t0 + 50s);
    EXPECT_FALSE(proxied.awaitingTunnel());
    EXPECT_FALSE(proxied.expired(t0 + 60s));
    EXPECT_EQ(proxied.expired(t0 + 61s), "TLS handshake timeout after 10s");
}

TEST(TransferBounds, FirstObservationCounts) {
    TransferBounds bounds(t0, false);
    bounds.noteConnected(t0 + 1s);
    bounds.noteConnected(t0 + 9s);
    EXPECT_TRUE(bounds.expired(t0 + 12s));
}

}  // namespace
}  // namespace certpull
