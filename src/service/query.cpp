#include "service/query.h"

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
    static constexpr char hex[] = "0123456789ABCDEF";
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
            out += hex[c >> 4];
            out += hex[c & 0xf];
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

}  // namespace certpull
