#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/client_identity.h"
#include "service/response.h"
#include "util/result.h"

namespace certpull {

class Channel;

// The final reply of a request whose body did not decode: its HTTP status,
// the media type its Content-Type names, without parameters (empty for none),
// and whether the body was JSON, of another shape than the service's reply.
struct UndecodedReply {
    long status = 0;
    std::string mediaType;
    bool json = false;

    bool operator==(const UndecodedReply&) const = default;
};

// What several requests to the certificate service share: the connection,
// kept open as long as the service keeps it (HTTP/2 or keep-alive), the trust
// store read once and the addresses looked up. Each request is still a GET of
// its own under every bound and rule; a connection the service closed is
// opened again. Made empty: the first request sets it up, so that a failure
// to is that request's. Every request shows the service the client identity
// given, or fails with why it could not be had.
class ServiceSession {
  public:
    ServiceSession() noexcept;
    explicit ServiceSession(ClientSetting client) noexcept;
    ~ServiceSession();
    ServiceSession(ServiceSession&&) noexcept;
    ServiceSession& operator=(ServiceSession&&) noexcept;
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // The last request's reply, when its body did not decode.
    const std::optional<UndecodedReply>& undecoded() const noexcept { return undecoded_; }

  private:
    friend Result<Response> requestCertificate(
        ServiceSession& session, std::string_view domain,
        const std::function<bool(std::string_view, std::string_view)>& checkedBefore);
    // On the heap, so that a move leaves the connection's callbacks in place.
    std::unique_ptr<Channel> channel_;
    ClientSetting client_;
    bool clientChecked_ = false;  // its key was found to match its certificate
    std::optional<UndecodedReply> undecoded_;
};

// Asks the certificate service for the domain's key and certificate. Gives a
// Response whose Code is 0 and whose key and certificate are not empty, or the
// full message the outcome line shows.
Result<Response> requestCertificate(std::string_view domain);

// The same within session, over its connection when the service kept it.
// The material checks are skipped for a key and certificate that
// checkedBefore says passed them already; the rest of the reply is judged.
Result<Response> requestCertificate(
    ServiceSession& session, std::string_view domain,
    const std::function<bool(std::string_view key, std::string_view pem)>& checkedBefore = {});

// The media type of a Content-Type value: before any ';', without the
// spaces and tabs around it.
std::string mediaTypeOf(std::string_view contentType);

// The certificate service's host, optionally with ":port", fixed at build
// time: each executable links its own definition (service_host.cpp).
std::string_view serviceHost();

// Escapes a query value by the form-encoding rules: unreserved ASCII kept,
// space as '+', every other byte as %XX with upper-case hex digits.
std::string formEscape(std::string_view value);

// The address that asks the service for one domain's key and certificate.
std::string certificateUrl(std::string_view host, std::string_view domain);

// At most this many redirects are followed; a redirect answering the request
// after them ends the request.
inline constexpr int maxRedirects = 9;

// 301, 302, 303, 307 and 308 are followed when they carry a Location.
bool isRedirectStatus(long status);

// The address a Location header names, taken relative to the address it
// answered; nullopt when the two do not make an address.
std::optional<std::string> resolveLocation(std::string_view base, std::string_view location);

// Whether an address uses https, the only scheme a key may travel over.
bool isHttps(std::string_view url);

// Whether two addresses share one origin: scheme and host alike, letter
// case aside, and the same port, a default one counted as its number. False
// when either does not parse.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace certpull
