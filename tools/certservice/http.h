#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace certpull::certservice {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;  // without the '?'
    Headers headers;

    // The first header of that name (letter case ignored), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string body;
    Headers headers;  // besides Content-Length and Connection, which serialize adds
};

// Parses a request head: the request line and the header lines, without the blank line.
Result<Request> parseRequest(std::string_view head);

// The form-decoded value ('+' is a space, %XX a byte) of the first parameter called name,
// nothing when it is absent, or an error for a malformed escape.
Result<std::optional<std::string>> queryValue(std::string_view query, std::string_view name);

// Form-encodes a query value, the inverse of queryValue.
std::string formEncode(std::string_view value);

// The whole response as it goes on the wire; every connection closes after one reply.
std::string serialize(const Response& response);

// The body as a gzip member (RFC 1952).
Result<std::string> gzip(std::string_view data);

}  // namespace certpull::certservice
