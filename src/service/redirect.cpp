/*
 * Tests whether a reply redirects, resolves its Location against the address that answered using
 * libcurl's URL parser, and checks that the result is https. The request loop calls them in that
 * order before each next hop.
 */
#include "service/redirect.h"

#include <strings.h>

#include "service/curl_handles.h"

namespace certpull {

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolveLocation(std::string_view base, std::string_view location) {
    CurlUrl url(curl_url());
    if (!url) return std::nullopt;
    const std::string baseText(base);
    const std::string locationText(location);
    // The base is set first, so a relative Location such as "/x" takes the base's scheme and host.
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

}  // namespace certpull
