#include "tls/served_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "openssl_tool.h"
#include "support.h"
#include "tls/certificate_info.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

using test::derOf;
using test::makeCertificate;
using test::startOpenssl;

// A loopback socket bound to a port of the kernel's choosing.
UniqueFd boundSocket(int family, unsigned& port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    }
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return fd;
}

// A port nothing listens on: bound and closed again.
unsigned closedPort(int family) {
    unsigned port = 0;
    boundSocket(family, port);
    return port;
}

bool accepts(unsigned port) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
}

// One openssl s_server on 127.0.0.1 for the whole suite: "default.test"'s
// certificate for every name but "sni.test", which gets its own.
class ServedCheckTest : public test::TempTreeTest {
  protected:
    static void SetUpTestSuite() {
        // As the programs' entries do: a peer that closes is an error, not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/certpull-served-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_NO_FATAL_FAILURE(makeCertificate(dir_ + "/default", "/CN=default.test"));
        ASSERT_NO_FATAL_FAILURE(makeCertificate(dir_ + "/sni", "/O=Named/CN=sni.test"));
        defaultDer_ = derOf(dir_ + "/default.pem");
        sniDer_ = derOf(dir_ + "/sni.pem");
        port_ = closedPort(AF_INET);
        server_ = startOpenssl({"s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                "-cert", dir_ + "/default.pem", "-key", dir_ + "/default.key",
                                "-servername", "sni.test", "-cert2", dir_ + "/sni.pem", "-key2",
                                dir_ + "/sni.key", "-www", "-quiet"});
        ASSERT_GT(server_, 0);
        for (int i = 0; i < 100 && !accepts(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(accepts(port_)) << "s_server did not start";
    }
    static void TearDownTestSuite() {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    static std::string address() { return "127.0.0.1:" + std::to_string(port_); }

    static inline std::string dir_, defaultDer_, sniDer_;
    static inline unsigned port_ = 0;
    static inline pid_t server_ = -1;
};

// The shipped schedule's shape in milliseconds: a settle time, tries that each
// have their bound, two matches in a row for a pass.
constexpr CheckSchedule quick{std::chrono::milliseconds(10),   5,
                              std::chrono::milliseconds(50),   std::chrono::milliseconds(500),
                              std::chrono::milliseconds(1800), 2};

Result<ServedCheck> quickCheck(const std::string& address, const std::string& domain,
                               std::string_view der, const CheckSchedule& schedule = quick) {
    TimedOutNames timedOut;
    return checkServed(address, domain, der, timedOut, schedule);
}

// The check's result, with what answered when that was not a certificate.
std::string textOf(const Result<ServedCheck>& check) {
    if (!check) return "error: " + check.error();
    if (check->served) return "served";
    switch (check->answer) {
        case Answer::presented: return "not served: " + check->presented;
        case Answer::nothing: return "nothing answered: " + check->presented;
        case Answer::noHandshake: return "no handshake: " + check->presented;
    }
    return {};
}

TEST_F(ServedCheckTest, TheLeafForTheNameIsCompared) {
    EXPECT_EQ(textOf(quickCheck(address(), "default.test", defaultDer_)), "served");
    EXPECT_EQ(textOf(quickCheck(address(), "sni.test", sniDer_)), "served");
    EXPECT_EQ(textOf(quickCheck("localhost:" + std::to_string(port_), "sni.test", sniDer_)),
              "served");
}

TEST_F(ServedCheckTest, AnotherLeafIsNamedBySubjectAndExpiry) {
    // The name picks the server's other certificate, which is not the one installed.
    const Result<ServedCheck> check = quickCheck(address(), "other.test", sniDer_);
    ASSERT_TRUE(check) << check.error();
    EXPECT_FALSE(check->served);
    const Result<CertificateInfo> shown =
        certificateIn(test::readFile(dir_ + "/default.pem"), dir_ + "/default.pem");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(check->presented, "CN=default.test (notAfter " + utcTimeText(shown->notAfter) + ")");
}

TEST_F(ServedCheckTest, NoServerTellsTheConnectionFailure) {
    const unsigned port = closedPort(AF_INET);
    EXPECT_EQ(
        textOf(quickCheck("127.0.0.1:" + std::to_string(port), "x.test", sniDer_)),
        "nothing answered: connect 127.0.0.1:" + std::to_string(port) + ": connection refused");
    const unsigned port6 = closedPort(AF_INET6);
    EXPECT_EQ(textOf(quickCheck("[::1]:" + std::to_string(port6), "x.test", sniDer_)),
              "nothing answered: connect [::1]:" + std::to_string(port6) + ": connection refused");
}

TEST_F(ServedCheckTest, ANameThatDoesNotResolveIsTold) {
    const std::string text = textOf(quickCheck("nowhere.invalid:443", "x.test", sniDer_));
    // A name server that answers says so at once; one that does not, at the try's bound.
    EXPECT_TRUE(text == "nothing answered: resolving nowhere.invalid: no address" ||
                text == "nothing answered: resolving nowhere.invalid: timed out after 500ms")
        << text;
}

TEST_F(ServedCheckTest, OneMatchIsNoPass) {
    // Only one try fits: what answered at once may be the server before its reload.
    CheckSchedule once = quick;
    once.tries = 1;
    EXPECT_EQ(textOf(quickCheck(address(), "default.test", defaultDer_, once)),
              "not served: the installed certificate on 1 tries in a row of the 2 needed");
    once.matches = 1;
    EXPECT_EQ(textOf(quickCheck(address(), "default.test", defaultDer_, once)), "served");
}

TEST(ServedCheckNames, ANameThatTimedOutBeforeIsNotWaitedForAgain) {
    TimedOutNames timedOut;
    timedOut.add(LookupName{"web.test", 443, false});
    const auto start = std::chrono::steady_clock::now();
    for (const char* address : {"web.test:443", "WEB.test:443"}) {
        EXPECT_EQ(textOf(checkServed(address, "web.test", "", timedOut, quick)),
                  "nothing answered: resolving web.test: timed out after 500ms");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, quick.settle + quick.tryBound);
}

TEST_F(ServedCheckTest, APeerThatNeverSpeaksTlsIsBounded) {
    unsigned port = 0;
    const UniqueFd silent = boundSocket(AF_INET, port);
    ASSERT_TRUE(silent);
    ASSERT_EQ(::listen(silent.get(), 16), 0);  // the kernel accepts; nobody answers
    const auto start = std::chrono::steady_clock::now();
    const Result<ServedCheck> check =
        quickCheck("127.0.0.1:" + std::to_string(port), "x.test", sniDer_);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(textOf(check), "no handshake: TLS handshake with 127.0.0.1:" + std::to_string(port) +
                                 ": timed out after 500ms");
    // Three whole tries of 500ms fit in the check's bound, not a fourth.
    EXPECT_LT(took, quick.bound);
}

TEST_F(ServedCheckTest, MemoryThatRunsOutIsToldNeverThrown) {
    const std::string where = address();
    bool served = false;
    for (long n = 1; n <= 1000 && !served; ++n) {
        const Result<ServedCheck> check = test::withAllocationFailing(
            n, [&] { return quickCheck(where, "default.test", defaultDer_); });
        served = check && check->served;
        if (!served) {
            ASSERT_EQ(textOf(check), "error: out of memory") << n;
        }
    }
    EXPECT_TRUE(served) << "never got through";
}

TEST(ServedCheckAddress, UnusableAddressesAreErrors) {
    for (const char* address :
         {"127.0.0.1", "127.0.0.1:", ":443", "::1:443", "[::1]443", "[::1", "[]:443",
          "[host.test]:443", "host:0", "host:65536", "host:44x", "host:+443", ""}) {
        const Result<ServedCheck> check = quickCheck(address, "x.test", "");
        EXPECT_EQ(check ? "(checked)" : check.error(),
                  "address \"" + std::string(address) + "\": not host:port or [IPv6 address]:port");
    }
}

}  // namespace
}  // namespace certpull
