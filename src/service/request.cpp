#include "service/request.h"

#include <strings.h>

#include <functional>
#include <new>
#include <optional>

#include "service/curl_handles.h"
#include "service/library_memory.h"
#include "service/proxy.h"
#include "service/transfer.h"
#include "texts/messages.h"
#include "util/text.h"

namespace certpull {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace

// Written here rather than taken from libcurl: its escaping writes lower-case
// hex digits and does not turn a space into '+'.
std::string formEscape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            appendHex(out, c, HexCase::upper);
        }
    }
    return out;
}

std::string certificateUrl(std::string_view host, std::string_view domain) {
    std::string url = "https://";
    url += host;
    url += "/api/ssl?domain=";
    url += formEscape(domain);
    return url;
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolveLocation(std::string_view base, std::string_view location) {
    CurlUrl url(curl_url());
    if (!url) return std::nullopt;
    const std::string baseText(base);
    const std::string locationText(location);
    if (curl_url_set(url.get(), CURLUPART_URL, baseText.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // Keep unknown schemes so that the caller can name and refuse them.
    if (curl_url_set(url.get(), CURLUPART_URL, locationText.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    char* resolved = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return std::nullopt;
    CurlString owner(resolved);
    return std::string(resolved);
}

bool isHttps(std::string_view url) {
    return url.size() > 8 && strncasecmp(url.data(), "https://", 8) == 0;
}

std::string mediaTypeOf(std::string_view contentType) {
    std::string_view type = contentType.substr(0, contentType.find(';'));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.front())) type.remove_prefix(1);
    while (!type.empty() && blank(type.back())) type.remove_suffix(1);
    return std::string(type);
}

namespace {

struct Origin {
    std::string scheme, host, port;
};

std::optional<Origin> originOf(std::string_view address) {
    CurlUrl url(curl_url());
    const std::string text(address);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        return std::nullopt;
    }
    Origin origin;
    const std::pair<CURLUPart, std::string*> parts[] = {{CURLUPART_SCHEME, &origin.scheme},
                                                        {CURLUPART_HOST, &origin.host},
                                                        {CURLUPART_PORT, &origin.port}};
    for (const auto& [part, field] : parts) {
        char* value = nullptr;
        if (curl_url_get(url.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            return std::nullopt;
        }
        CurlString owner(value);
        *field = value;
    }
    return origin;
}

}  // namespace

bool sameOrigin(std::string_view a, std::string_view b) {
    const std::optional<Origin> first = originOf(a), second = originOf(b);
    return first && second && strcasecmp(first->scheme.c_str(), second->scheme.c_str()) == 0 &&
           strcasecmp(first->host.c_str(), second->host.c_str()) == 0 &&
           first->port == second->port;
}

namespace {

// The body of the reply that answered a request, and what it said it was.
struct FinalReply {
    SecretText body;
    UndecodedReply kind;  // its status and media type
};

std::string clientError(std::string_view url, std::string_view cause) {
    return std::string(messages::requestPrefix) + "Get " + quote(url) + ": " + std::string(cause);
}

std::string readFailure(std::string_view cause) {
    return std::string(messages::readPrefix) + std::string(cause);
}

Result<FinalReply> fetchHops(HopRequest& request, Channel& channel, const ClientIdentity* client) {
    const std::string service = request.url;
    for (int hop = 0;; ++hop) {
        request.proxy = chooseProxy(request.url);
        // The identity is the service's to see, not that of whatever server
        // a redirect names.
        channel.client = sameOrigin(request.url, service) ? client : nullptr;
        auto reply = transfer(request, channel);
        if (!reply) {
            if (reply.error().afterHeaders) return fail(readFailure(reply.error().cause));
            return fail(clientError(request.url, reply.error().cause));
        }
        if (!isRedirectStatus(reply->status) || !reply->location) {
            auto body = decodedBody(std::move(reply->body), reply->encoding);
            if (!body) return fail(readFailure(body.error()));
            if (auto refused = refusedByReply(reply->status, *body)) {
                return fail(clientError(request.url, *refused));
            }
            return FinalReply{std::move(*body),
                              {reply->status, reply->type ? mediaTypeOf(*reply->type) : ""}};
        }
        if (hop == maxRedirects)
            return fail(
                clientError(*reply->location,
                            "stopped after " + std::to_string(maxRedirects + 1) + " redirects"));
        const auto next = resolveLocation(request.url, *reply->location);
        if (!next) {
            return fail(clientError(request.url,
                                    "failed to parse Location header " + quote(*reply->location)));
        }
        // A key must never travel in the clear nor come from a peer nobody verified.
        if (!isHttps(*next))
            return fail(clientError(*next, "redirect to a non-https address refused"));
        request.referer = request.url;
        request.url = *next;
    }
}

// GETs url, following redirects hop by hop, each hop with its own proxy
// choice, all of them within one time bound. Gives the final reply's body
// whatever its status, or the full message: messages::requestPrefix for the
// client, messages::readPrefix for the body. A failed allocation between the hops
// is the client's, on the hop it was for. The channel is made on first use.
Result<FinalReply> fetch(const std::string& url, std::unique_ptr<Channel>& channel,
                         const ClientIdentity* client) {
    HopRequest request{url, std::nullopt, std::nullopt};
    if (Status started = startHttpClient(); !started) {
        return fail(clientError(request.url, started.error()));
    }
    try {
        if (!channel) channel = std::make_unique<Channel>(trustSourcesFromEnvironment());
        auto body = fetchHops(request, *channel, client);
        // A store left short of descriptors or memory would fail the next
        // request's peer too: that one starts afresh.
        if (channel->trust.resourceFault()) channel.reset();
        return body;
    } catch (const std::bad_alloc&) {
        return fail(clientError(request.url, outOfMemory));
    }
}

// Judges the reply once its body has decoded.
Result<Response> judge(Response response,
                       const std::function<bool(std::string_view, std::string_view)>& known) {
    if (response.Code != 0) return fail(std::string(messages::servicePrefix) + response.Msg);
    // A reply without material would leave a server with nothing to load.
    if (response.Data.Key.empty()) return fail(std::string(messages::emptyKey));
    if (response.Data.Pem.empty()) return fail(std::string(messages::emptyPem));
    if (known && known(response.Data.Key, response.Data.Pem)) return response;
    if (Status usable = checkMaterial(response.Data.Key, response.Data.Pem); !usable) {
        return fail(std::move(usable.error()));
    }
    return response;
}

}  // namespace

ServiceSession::ServiceSession() noexcept : client_(std::nullopt) {}
ServiceSession::ServiceSession(ClientSetting client) noexcept : client_(std::move(client)) {}
ServiceSession::~ServiceSession() = default;
ServiceSession::ServiceSession(ServiceSession&&) noexcept = default;
ServiceSession& ServiceSession::operator=(ServiceSession&&) noexcept = default;

Result<Response> requestCertificate(std::string_view domain) {
    ServiceSession session;
    return requestCertificate(session, domain);
}

Result<Response> requestCertificate(
    ServiceSession& session, std::string_view domain,
    const std::function<bool(std::string_view, std::string_view)>& checkedBefore) {
    session.undecoded_.reset();  // of an earlier request
    // Each stage fences its own allocations and names the stage; this is the
    // last fence, for what is left (the messages themselves). Its messages are
    // made first, so that telling them needs no memory.
    std::string url, unfetched, undecoded;
    try {
        url = certificateUrl(serviceHost(), domain);
        unfetched = clientError(url, outOfMemory);
        undecoded = std::string(messages::decodePrefix) + outOfMemory;
    } catch (const std::bad_alloc&) {
        return fail(outOfMemory);
    }
    // The body holds the private key: as a SecretText its bytes are wiped
    // when it goes, as are the decoded key and certificate. What the
    // libraries keep of it while reading is wiped as they free it: libcurl's
    // buffers and zlib's window by the functions they allocate through,
    // OpenSSL's records and PEM lines by its own cleansing, the JSON lexer's
    // copy of each token by the program's operator delete.
    SecretText body;
    bool fetched = false;
    try {
        // An identity that cannot be had or cannot work fails every request
        // before anything is sent.
        if (!session.client_) return fail(clientError(url, session.client_.error()));
        const ClientIdentity* client = session.client_->has_value() ? &**session.client_ : nullptr;
        if (client && !session.clientChecked_) {
            if (Status usable = checkClientIdentity(*client); !usable) {
                return fail(clientError(url, usable.error()));
            }
            session.clientChecked_ = true;
        }
        auto reply = fetch(url, session.channel_, client);
        if (!reply) return fail(std::move(reply.error()));
        body = std::move(reply->body);
        fetched = true;
        Result<Response, DecodeFault> response = decodeReply(body);
        if (!response) {
            if (response.error().kind != DecodeFault::Kind::other) {
                reply->kind.json = response.error().kind == DecodeFault::Kind::otherShape;
                session.undecoded_ = std::move(reply->kind);
            }
            return fail(std::string(messages::decodePrefix) + response.error().reason);
        }
        return judge(std::move(*response), checkedBefore);
    } catch (const std::bad_alloc&) {
        return fail(std::move(fetched ? undecoded : unfetched));
    }
}

}  // namespace certpull
