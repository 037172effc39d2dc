/*
 * Works out which host name an exchange must resolve first, using libcurl's URL parser on the
 * proxy URL when there is one and on the service URL otherwise. Nothing is returned for a host
 * that needs no lookup, an IP literal or a localhost name, or when the host or port cannot be had.
 */
#include "service/lookup_name.h"

#include <arpa/inet.h>

#include <curl/curl.h>

#include <charconv>
#include <optional>
#include <string>

#include "service/curl_handles.h"
#include "util/text.h"

namespace certpull {
namespace {

std::optional<std::string> urlPart(CURLU* url, CURLUPart which, unsigned flags) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK) return std::nullopt;
    const CurlString owned(raw);
    // The text is copied while owned still holds libcurl's string.
    return std::string(raw);
}

// libcurl answers these itself, with the loopback addresses, asking no one.
bool isLocalhost(const std::string& host) {
    return host == "localhost" || host.ends_with(".localhost");
}

bool isAddress(const std::string& host) {
    if (host.starts_with('[')) return true;  // only an IPv6 address is bracketed
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

std::optional<LookupName> nameToLookUp(const std::string& url,
                                       const std::optional<std::string>& proxy) {
    const std::string& first = proxy ? *proxy : url;
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, first.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    std::optional<std::string> host = urlPart(parsed.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    const std::optional<std::string> port =
        urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    unsigned number = 0;
    if (!host || host->empty() || isAddress(*host) || !port ||
        std::from_chars(port->data(), port->data() + port->size(), number).ec != std::errc()) {
        return std::nullopt;
    }
    // Lowered before the localhost test, so "API.LocalHost" is caught too.
    LookupName name{asciiLower(*host), number, proxy.has_value()};
    if (isLocalhost(name.host)) return std::nullopt;
    return name;
}

}  // namespace certpull
