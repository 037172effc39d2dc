/*
 * Answers the certificate API according to the configured Mode: handle applies Slow's delay, route
 * picks the response, and handle then applies Gzip compression. Refusals and the certificate are
 * JSON objects with code, msg and data fields, and the JSON code can differ from the HTTP status.
 * In Redirect mode, /api/ssl is sent to /r/1 and each hop to the next, until the last hop serves
 * the certificate. ErrorStatus keeps the body but forces status 500.
 */
#include "service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

namespace certpull::certservice {
namespace {

constexpr std::string_view kCertificatePath = "/api/ssl";
constexpr std::string_view kHopPrefix = "/r/";

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

Response json(int status, std::string body) {
    return {status, std::move(body), {{"Content-Type", "application/json; charset=utf-8"}}};
}

// The HTTP status and the JSON code are separate, as with answer's 200 carrying code 403.
Response refusal(int status, int code, std::string_view message) {
    return json(status, "{\"code\":" + std::to_string(code) + ",\"msg\":" + jsonString(message) +
                            ",\"data\":null}");
}

Response success(const Issued& issued) {
    return json(200, "{\"code\":0,\"msg\":\"\",\"data\":{\"key\":" + jsonString(issued.key) +
                         ",\"pem\":" + jsonString(issued.pem) +
                         ",\"expire_time\":" + jsonString(issued.expireTime) + "}}");
}

// Relative, as real services often send it; the query travels along unchanged.
Response redirectTo(int hop, const Request& request) {
    std::string location = std::string(kHopPrefix) + std::to_string(hop);
    if (!request.query.empty()) location += "?" + request.query;
    return {302, "", {{"Location", location}}};
}

// A case-insensitive substring test, so "GZIP" and "x-gzip" both count.
bool acceptsGzip(const Request& request) {
    std::string accepted = request.header("Accept-Encoding").value_or("");
    std::ranges::transform(accepted, accepted.begin(),
                           [](unsigned char c) { return std::tolower(c); });
    return accepted.find("gzip") != std::string::npos;
}

// gzip's failure leaves both the body and the headers untouched.
void compress(Response& response) {
    auto packed = gzip(response.body);
    if (!packed) return;  // an uncompressed answer is still a valid one
    response.body = std::move(*packed);
    response.headers.emplace_back("Content-Encoding", "gzip");
    response.headers.emplace_back("Vary", "Accept-Encoding");
}

// Sleeps for delay unless stop is requested first.
void pause(std::chrono::milliseconds delay, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, delay, [] { return false; });
}

}  // namespace

Service::Service(const Authority& authority, std::vector<std::string> allowed, Mode mode)
    : authority_(authority), allowed_(std::move(allowed)), mode_(mode) {}

Response Service::handle(const Request& request, std::stop_token stop) const {
    if (mode_.kind == Mode::Kind::Slow) pause(mode_.delay, stop);
    Response response = route(request);
    // Empty bodies, such as a 302's, are never compressed or given Content-Encoding.
    if (mode_.kind == Mode::Kind::Gzip && !response.body.empty() && acceptsGzip(request))
        compress(response);
    return response;
}

Response Service::route(const Request& request) const {
    // /r/ paths exist only in Redirect mode; in any other mode /r/1 gets 404.
    bool hop = mode_.kind == Mode::Kind::Redirect && request.path.starts_with(kHopPrefix);
    if (request.path != kCertificatePath && !hop)
        return refusal(404, 404, "not found: " + request.path);
    if (request.method != "GET") return refusal(405, 405, "method not allowed: " + request.method);
    if (hop) return redirectHop(request);
    if (mode_.kind == Mode::Kind::Redirect) return redirectTo(1, request);
    return certificate(request);
}

Response Service::redirectHop(const Request& request) const {
    // from_chars rejects signs and spaces, and the end check rejects "2x"; "01" still parses as 1.
    // With hops 3: /r/1 goes to /r/2, /r/2 goes to /r/3, /r/3 serves the certificate, and /r/4 or
    // /r/0 get 404.
    std::string_view number = std::string_view(request.path).substr(kHopPrefix.size());
    int hop = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), hop);
    if (error != std::errc() || end != number.data() + number.size() || hop < 1 || hop > mode_.hops)
        return refusal(404, 404, "not found: " + request.path);
    return hop < mode_.hops ? redirectTo(hop + 1, request) : certificate(request);
}

Response Service::certificate(const Request& request) const {
    auto domain = queryValue(request.query, "domain");
    // A malformed query gives 400. A missing domain is answered as the empty domain name.
    if (!domain) return refusal(400, 400, domain.error());
    Response response = answer(domain->value_or(""));
    // Overwrites the status after the body is built, refusals included.
    if (mode_.kind == Mode::Kind::ErrorStatus) response.status = 500;
    return response;
}

Response Service::answer(const std::string& domain) const {
    if (!allowed(domain)) return refusal(200, 403, "domain not served: " + domain);
    auto issued = authority_.issue(domain);
    if (!issued) return refusal(500, 500, "issuing failed: " + issued.error());
    return success(*issued);
}

bool Service::allowed(const std::string& domain) const {
    // Exact, case-sensitive match against the configured list.
    return std::ranges::find(allowed_, domain) != allowed_.end();
}

}  // namespace certpull::certservice
