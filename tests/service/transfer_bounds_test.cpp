#include "service/transfer_bounds.h"

#include <gtest/gtest.h>

#include <optional>

namespace certpull {
namespace {

using namespace std::chrono_literals;
using Clock = TransferBounds::Clock;
using Route = TransferBounds::Route;

const Clock::time_point t0{};

TEST(TransferBounds, EachPhaseHasItsOwnBound) {
    TransferBounds direct(t0, t0, Route::direct);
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

// A lookup gets the connect bound of its hop, or what is left of the whole
// request when that is less, and its message names the bound that ran out.
TEST(TransferBounds, ALookupEndsAtTheSoonerBound) {
    const TransferBounds first(t0, t0 + 10s, Route::direct);
    EXPECT_EQ(first.lookupDeadline(), t0 + 40s);
    EXPECT_EQ(first.lookupExpired("proxy p.test"), "resolving proxy p.test timed out after 30s");

    const TransferBounds late(t0, t0 + 4min + 45s, Route::direct);
    EXPECT_EQ(late.lookupDeadline(), t0 + 5min);
    EXPECT_EQ(late.lookupExpired("s.test"), "request took longer than 5m0s");
}

// Through a proxy the tunnel's answer has a minute, and the service's
// handshake its 10 s after that; a proxy spoken to over TLS first has its own
// handshake, with the service's 10 s, and the minute starts after it.
TEST(TransferBounds, ThroughAProxyTheTunnelThenTheHandshake) {
    struct ProxyCase {
        Route route;
        Clock::time_point connected;
        std::optional<Clock::time_point> proxySecured;
        Clock::time_point tunnelAnswered;
    };
    const ProxyCase cases[] = {
        {Route::proxy, t0 + 1s, std::nullopt, t0 + 50s},
        {Route::tlsProxy, t0 + 2s, t0 + 11s, t0 + 70s},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.proxySecured ? "https proxy" : "http proxy");
        TransferBounds proxied(t0, t0, c.route);
        proxied.noteConnected(c.connected);
        EXPECT_TRUE(proxied.awaitingTunnel());
        EXPECT_EQ(proxied.awaitingProxyHandshake(), c.proxySecured.has_value());
        if (c.proxySecured) {
            EXPECT_FALSE(proxied.expired(c.connected + 10s));
            EXPECT_EQ(proxied.expired(c.connected + 11s), "proxy TLS handshake timeout after 10s");
            proxied.noteProxySecured(*c.proxySecured);
            EXPECT_FALSE(proxied.awaitingProxyHandshake());
            EXPECT_TRUE(proxied.awaitingTunnel());
        }
        const Clock::time_point asked = c.proxySecured.value_or(c.connected);
        EXPECT_FALSE(proxied.expired(asked + 60s));
        EXPECT_EQ(proxied.expired(asked + 61s),
                  "proxy did not answer the tunnel request within 1m0s");

        proxied.noteTunnelAnswered(c.tunnelAnswered);
        EXPECT_FALSE(proxied.awaitingTunnel());
        EXPECT_FALSE(proxied.expired(c.tunnelAnswered + 10s));
        EXPECT_EQ(proxied.expired(c.tunnelAnswered + 11s), "TLS handshake timeout after 10s");
    }
}

TEST(TransferBounds, FirstObservationCounts) {
    TransferBounds bounds(t0, t0, Route::direct);
    bounds.noteConnected(t0 + 1s);
    bounds.noteConnected(t0 + 9s);
    EXPECT_TRUE(bounds.expired(t0 + 12s));

    TransferBounds proxied(t0, t0, Route::tlsProxy);
    proxied.noteConnected(t0);
    proxied.noteProxySecured(t0 + 1s);
    proxied.noteProxySecured(t0 + 50s);  // a later handshake, the service's
    EXPECT_TRUE(proxied.expired(t0 + 62s));
}

// A peer that sends a byte just within every phase's bound keeps each phase
// alive; the whole request still ends at 5 minutes from its first hop.
TEST(TransferBounds, TheWholeRequestEndsAfterFiveMinutes) {
    const auto whole = "request took longer than 5m0s";
    struct Case {
        const char* name;
        Route route;
        Clock::duration hopStart;  // a later hop of the same request
        bool connected;
        bool secured;
    };
    const Case cases[] = {
        {"first hop, reading the body", Route::direct, 0s, true, true},
        {"a later hop, reading the body", Route::direct, 200s, true, true},
        {"a later hop, still connecting", Route::direct, 295s, false, false},
        {"a later hop, in its handshake", Route::direct, 295s, true, false},
        {"through a proxy, waiting for the tunnel", Route::proxy, 280s, true, false},
        {"through an https proxy, in its handshake", Route::tlsProxy, 299s, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferBounds bounds(t0, t0 + c.hopStart, c.route);
        if (c.connected) bounds.noteConnected(t0 + c.hopStart);
        if (c.secured) bounds.noteSecured(t0 + c.hopStart + 1s);
        // Within every phase's bound of the hop, a byte arrives every 50 s.
        for (auto now = t0 + c.hopStart; now <= t0 + 300s; now += 50s) {
            bounds.noteData(now);
            EXPECT_FALSE(bounds.expired(now));
        }
        bounds.noteData(t0 + 300s);
        EXPECT_FALSE(bounds.expired(t0 + 300s));
        EXPECT_EQ(bounds.expired(t0 + 300s + 1ms), whole);
    }
}

// The whole request's bound counts from the first hop, not from this one.
TEST(TransferBounds, TheWholeRequestCountsFromItsFirstHop) {
    TransferBounds late(t0, t0 + 299s, Route::direct);
    EXPECT_FALSE(late.expired(t0 + 300s));
    EXPECT_EQ(late.expired(t0 + 301s), "request took longer than 5m0s");

    TransferBounds fresh(t0 + 299s, t0 + 299s, Route::direct);
    EXPECT_FALSE(fresh.expired(t0 + 301s));
}

}  // namespace
}  // namespace certpull
