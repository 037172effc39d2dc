#include "service/json_body.h"

#include <algorithm>

#include "util/text.h"

namespace certpull {
namespace {

constexpr std::string_view replacementCharacter = "\xef\xbf\xbd";

bool isDigit(std::string_view text, std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

struct NumberToken {
    std::size_t length = 0;  // 0: not a complete number; the library reports it
    bool neutralize = false;
};

// The number token at text[i] as the library's lexer cuts it: the longest
// prefix of -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
NumberToken numberToken(std::string_view text, std::size_t i) {
    std::size_t j = i;
    if (text[j] == '-') ++j;
    if (!isDigit(text, j)) return {};
    const std::size_t integerStart = j;
    if (text[j] == '0') {
        ++j;
    } else {
        while (isDigit(text, j)) ++j;
    }
    const std::size_t integerDigits = j - integerStart;
    if (j < text.size() && text[j] == '.') {
        if (!isDigit(text, ++j)) return {};
        while (isDigit(text, j)) ++j;
    }
    bool exponent = false;
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        exponent = true;
        ++j;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (!isDigit(text, j)) return {};
        while (isDigit(text, j)) ++j;
    }
    return {j - i, exponent || integerDigits > 20};
}

// Same length, finite, not an integer, and ending in exponent digits: like
// the token it replaces, it cannot run on into a following 'e', '.' or sign.
void appendZeroExponent(SecretText& out, bool negative, std::size_t length) {
    std::size_t zeros = length - 2;
    if (negative) out += '-', --zeros;
    out += "0e";
    out.append(zeros, '0');
}

// The code unit of a "\uXXXX" escape at text[i], or -1 when there is none.
long unicodeEscape(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char h = text[k];
        const int digit = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHighSurrogate(long unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}
bool isLowSurrogate(long unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// The length of the escape at body[i]. A surrogate escape that is not half
// of a pair is lone: it becomes "\ufffd", which has the same length, since
// the library would reject the whole body.
struct Escape {
    std::size_t length;
    bool lone;
};

Escape escapeAt(std::string_view body, std::size_t i) {
    const long unit = unicodeEscape(body, i);
    if (isHighSurrogate(unit) && isLowSurrogate(unicodeEscape(body, i + 6))) return {12, false};
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) return {6, true};
    return {2, false};  // an escaped quote does not end the string
}

}  // namespace

std::size_t JsonBody::originalOffset(std::size_t offset) const {
    const auto after = std::upper_bound(replacements.begin(), replacements.end(), offset);
    const auto before = static_cast<std::size_t>(after - replacements.begin());
    if (before > 0 && offset < replacements[before - 1] + replacementCharacter.size()) {
        return replacements[before - 1] - 2 * (before - 1);
    }
    return offset - 2 * before;
}

JsonBody prepareJsonBody(std::string_view body) {
    JsonBody prepared;
    prepared.text.reserve(body.size());
    SecretText& out = prepared.text;
    // Bytes kept as they are go over in runs, from kept up to i, each run
    // copied when something replaced follows it or the body ends.
    std::size_t kept = 0;
    std::size_t i = 0;
    const auto replace = [&](std::size_t length, auto&& appendReplacement) {
        out.append(body.data() + kept, i - kept);
        appendReplacement();
        i += length;
        kept = i;
    };
    bool inString = false;
    while (i < body.size()) {
        const char c = body[i];
        if (inString) {
            if (c == '"') {
                inString = false;
                ++i;
            } else if (c == '\\' && i + 1 < body.size()) {
                const Escape escape = escapeAt(body, i);
                if (escape.lone) {
                    replace(escape.length, [&] { out += "\\ufffd"; });
                } else {
                    i += escape.length;
                }
            } else if (const std::size_t length = utf8Length(body, i); length > 0) {
                i += length;
            } else {
                replace(1, [&] {
                    prepared.replacements.push_back(out.size());
                    out += replacementCharacter;
                });
            }
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const NumberToken number = numberToken(body, i);
            if (number.neutralize) {
                replace(number.length, [&] { appendZeroExponent(out, c == '-', number.length); });
                continue;
            }
            if (number.length > 0) {
                i += number.length;
                continue;
            }
        }
        if (c == '"') inString = true;
        ++i;
    }
    out.append(body.data() + kept, i - kept);
    return prepared;
}

}  // namespace certpull
