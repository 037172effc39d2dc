/*
 * Fetches a URL with GET through a loop of hops. Each hop chooses its proxy from the environment,
 * and all hops share one trust store. Redirects are followed only to https addresses.
 */
#include "service/fetch.h"

#include <cstdlib>
#include <optional>

#include "service/proxy.h"
#include "service/redirect.h"
#include "service/transfer.h"
#include "util/quote.h"

namespace certpull {
namespace {

std::string clientError(std::string_view url, std::string_view cause) {
    return "请求失败 error:Get " + quote(url) + ": " + std::string(cause);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

Result<std::string> fetch(const std::string& url) {
    TrustStore trust(trustSourcesFromEnvironment());
    HopRequest request{url, std::nullopt, std::nullopt};
    for (int hop = 0;; ++hop) {
        request.proxy = chooseProxy(request.url, environment);
        auto reply = transfer(request, trust);
        if (!reply) {
            // A failure after the headers arrived is worded as a body read failure; any other
            // failure is worded as the client's, with the current URL.
            if (reply.error().afterHeaders)
                return fail("读取响应失败 error:" + reply.error().cause);
            return fail(clientError(request.url, reply.error().cause));
        }
        // A non-redirect status, or a redirect with no Location, ends the loop with that reply's
        // body.
        if (!isRedirectStatus(reply->status) || !reply->location) return std::move(reply->body);
        // hop counts the redirects followed so far, so at most maxRedirects are followed before
        // the next one is refused.
        if (hop == maxRedirects)
            return fail(clientError(*reply->location, "stopped after 10 redirects"));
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

}  // namespace certpull
