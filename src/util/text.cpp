#include "util/text.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace certpull {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xf];
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when none does.
std::size_t utf8Length(std::string_view text, std::size_t i, std::uint32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, codePoint = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, codePoint = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, codePoint = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(k) & 0x3f);
    }
    const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
    if (codePoint < min || codePoint > 0x10ffff || surrogate) return 0;
    return length;
}

// The two-character escape of an ASCII byte, or nullptr when it has none.
const char* shortEscape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\a': return "\\a";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case '\v': return "\\v";
        default: return nullptr;
    }
}

void appendAscii(std::string& out, unsigned char c) {
    if (const char* escape = shortEscape(c)) {
        out += escape;
    } else if (c < 0x20 || c == 0x7f) {
        appendHexByte(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t codePoint = 0;
        const std::size_t length = c < 0x80 ? 1 : utf8Length(text, i, codePoint);
        if (c < 0x80) {
            appendAscii(out, c);
        } else if (length == 0) {
            appendHexByte(out, c);
        } else if (codePoint < 0xa0) {  // C1 control characters
            out += "\\u00";
            out += hexDigits[codePoint >> 4];
            out += hexDigits[codePoint & 0xf];
        } else {
            out.append(text.substr(i, length));
        }
        i += length == 0 ? 1 : length;
    }
    out += '"';
    return out;
}

}  // namespace certpull

namespace certpull {

std::string errnoText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

}  // namespace certpull
