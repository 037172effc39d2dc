/*
 * Renders arbitrary text for messages: quote wraps it in double quotes with escapes, while
 * hasActingControls and escapedControls find and escape only the controls a terminal would act on.
 * Each walks the text a character at a time through utf8Length, which checks one UTF-8 sequence
 * and yields its code point; a byte that starts no valid sequence is stepped over alone. Small
 * helpers for hex digits, ASCII case, splitting, durations and environment values sit alongside.
 */
#include "util/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace certpull {
namespace {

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

// Named escapes first; the other C0 controls and DEL become \x and two hex digits, and printable
// ASCII is copied.
void appendAscii(std::string& out, unsigned char c) {
    if (const char* escape = shortEscape(c)) {
        out += escape;
    } else if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        appendHex(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t codePoint = 0;
        // Asked for every byte, so that a valid multi-byte character is taken whole; for ASCII the
        // length is 1.
        const std::size_t length = utf8Length(text, i, &codePoint);
        if (c < 0x80) {
            appendAscii(out, c);
        } else if (length == 0) {
            out += "\\x";
            appendHex(out, c);
        } else if (codePoint < 0xa0) {  // C1 control characters
            out += "\\u00";
            appendHex(out, static_cast<unsigned char>(codePoint));
        } else {
            out.append(text.substr(i, length));
        }
        i += length == 0 ? 1 : length;
    }
    out += '"';
    return out;
}

namespace {

// A control character a terminal or a log record would act on: C0 but tab and
// line feed, DEL, and C1. Length is that of the character at text[i].
bool isActingControl(std::string_view text, std::size_t i, std::size_t& length) {
    char32_t codePoint = 0;
    length = utf8Length(text, i, &codePoint);
    // An invalid byte counts as one character and as no control, so escapedControls copies it
    // unchanged.
    if (length == 0) {
        length = 1;
        return false;
    }
    if (codePoint == '\t' || codePoint == '\n') return false;
    // Covers C0 below 0x20, DEL at 0x7f and C1 from 0x80 to 0x9f.
    return codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0);
}

}  // namespace

bool hasActingControls(std::string_view text) {
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        if (isActingControl(text, i, length)) return true;
    }
    return false;
}

std::string escapedControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        if (!isActingControl(text, i, length)) {
            out.append(text.substr(i, length));
        } else if (length == 1) {
            appendAscii(out, static_cast<unsigned char>(text[i]));
        } else {  // C1, two bytes
            out += "\\u00";
            appendHex(out,
                      static_cast<unsigned char>(((text[i] & 0x1f) << 6) | (text[i + 1] & 0x3f)));
        }
    }
    return out;
}

std::string errnoText(int error) {
    return lowerFirst(std::strerror(error));
}

// i must be below text.size(), since byte(0) is read at once. Returns the byte length of a valid
// UTF-8 character at i, or 0.
std::size_t utf8Length(std::string_view text, std::size_t i, char32_t* codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        length = 1, value = lead;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, value = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, value = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, value = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of text is invalid.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3f);
    }
    const bool surrogate = value >= 0xd800 && value <= 0xdfff;
    // min rejects overlong three- and four-byte forms: E2 82 AC builds 0x2, then 0x82, then
    // 0x20ac, which is at least 0x800, so the length is 3.
    if (value < min || value > 0x10ffff || surrogate) return 0;
    if (codePoint != nullptr) *codePoint = value;
    return length;
}

void appendHex(std::string& out, unsigned char byte, HexCase letters) {
    const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // High nibble first, so 0x9b gives "9b" or "9B".
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

char asciiLower(char c) {
    // Only A to Z change, whatever the locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](char c) { return asciiLower(c); });
    return lower;
}

std::string lowerFirst(std::string text) {
    if (!text.empty()) {
        // Only the first byte is lowered, through the locale-dependent std::tolower.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// Every separator splits, so "a,,b" with "," gives a, an empty piece and b, and an empty text
// gives one empty piece.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t end = text.find(separator);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return pieces;
        text.remove_prefix(end + separator.size());
    }
}

std::string durationText(std::chrono::milliseconds bound) {
    // Whole seconds print as seconds: 2000 gives "2s", 1500 gives "1500ms", 0 gives "0s".
    if (bound.count() % 1000 != 0) return std::to_string(bound.count()) + "ms";
    return std::to_string(bound.count() / 1000) + "s";
}

std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one both give empty text.
    return value != nullptr ? value : "";
}

}  // namespace certpull
