/*
 * Parses HTTP/1.x request heads, reads and writes form-encoded query values, builds response text
 * and gzips bodies; none of it touches the network. parseRequest keeps the path and query
 * undecoded, queryValue decodes names and values on demand, and formEncode writes text that
 * queryValue reads back. serialize appends Content-Length and Connection: close after the caller's
 * headers.
 */
#include "http.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace certpull::certservice {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // ranges::equal also compares lengths, and the unsigned char parameters keep negative bytes
    // out of tolower.
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> formDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            // The second digit is read only when the first is valid and two characters follow, so
            // "%4" at the end or "%G1" fails without reading past the text; "a%20b+c" gives "a b
            // c".
            int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
            int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
            if (low < 0) return fail("malformed escape in query");
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        // Codes not listed get this generic phrase.
        default: return "Status";
    }
}

// Returns at least one part: empty text gives one empty part, and "a&&b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + separator.size());
    }
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

Result<Request> parseRequest(std::string_view head) {
    // lines[0] always exists because split never returns an empty list; a head ending in CRLF
    // leaves an empty last line, which the header loop rejects.
    std::vector<std::string_view> lines = split(head, "\r\n");
    std::vector<std::string_view> words = split(lines[0], " ");
    // Only targets starting with '/' pass; the method is checked only for being non-empty.
    if (words.size() != 3 || words[0].empty() || !words[1].starts_with('/') ||
        !words[2].starts_with("HTTP/1."))
        return fail("malformed request line");

    Request request;
    request.method = words[0];
    request.target = words[1];
    std::size_t question = words[1].find('?');
    request.path = words[1].substr(0, question);
    if (question != std::string_view::npos) request.query = words[1].substr(question + 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("malformed header line");
        // Duplicate headers are all kept in order, and header() returns the first.
        request.headers.emplace_back(lines[i].substr(0, colon), trim(lines[i].substr(colon + 1)));
    }
    return request;
}

Result<std::optional<std::string>> queryValue(std::string_view query, std::string_view name) {
    for (std::string_view pair : split(query, "&")) {
        std::size_t equals = pair.find('=');
        // A bad escape in the name of any earlier pair ends the search with an error, while values
        // are decoded only for the matching pair.
        auto key = formDecode(pair.substr(0, equals));
        if (!key) return fail(key.error());
        if (*key != name) continue;
        // A bare name without '=' counts as present with an empty value.
        if (equals == std::string_view::npos) return std::optional<std::string>("");
        auto value = formDecode(pair.substr(equals + 1));
        if (!value) return fail(value.error());
        return std::optional<std::string>(std::move(*value));
    }
    return std::optional<std::string>();
}

std::string formEncode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        // "a b/c" becomes "a+b%2Fc": letters, digits and -_.~ pass through, a space becomes '+',
        // and other bytes become %XX in upper case.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string serialize(const Response& response) {
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + response.body;
}

Result<std::string> gzip(std::string_view data) {
    z_stream stream{};
    // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib one.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return fail("gzip: deflateInit2 failed");
    // deflateBound sizes the buffer for the worst case, so one Z_FINISH call can finish the
    // stream; the string is then cut to what was written.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Released before the result is checked, so the failure path frees the stream too.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return fail("gzip: deflate failed");
    return out;
}

}  // namespace certpull::certservice
