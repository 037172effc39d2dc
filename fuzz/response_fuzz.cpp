// Decoding a reply body into Response. Properties:
// - a body is decoded only if it is strict JSON: one value, JSON white space
//   around it, no byte-order mark (nlohmann's accept is the judge, after the
//   places where the library is stricter than the JSON grammar are taken
//   out: bytes that are not UTF-8, which a reply may carry and which become
//   U+FFFD; escapes of unpaired surrogates, which decode to U+FFFD; numbers
//   beyond a double's range);
// - a body that is strict JSON never fails with a syntax fault, and a type
//   fault only ever comes for strict JSON;
// - every decoded text is valid UTF-8;
// - an error is one of the reader's fixed forms and quotes at most the one
//   byte it names, as a broken reply may hold a private key.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service/response.h"

namespace {

using certpull::fuzz::isValidUtf8;
using certpull::fuzz::require;

struct LibraryError {
    std::size_t position;
    std::string token;
    int id;
};

// Accepts every well-formed document; remembers where the library gave up.
class Acceptor final : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::optional<LibraryError> error;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& e) override {
        error = LibraryError{position, token, e.id};
        return false;
    }
};

std::string replaceInvalidUtf8(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size();) {
        std::size_t length = 1;
        while (length <= 4 && !isValidUtf8(body.substr(i, length))) ++length;
        if (length > 4 || i + length > body.size()) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out += body.substr(i, length);
            i += length;
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
int escapedUnit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int digit = hexValue(text[k]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The grammar allows "\ud800" alone; the library refuses it. Each escape of
// an unpaired surrogate becomes the escape of U+FFFD, the same length.
std::string bridgeUnpairedSurrogates(std::string_view text) {
    std::string out;
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!inString || c != '\\') {
            if (c == '"') inString = !inString;
            out += c;
            ++i;
            continue;
        }
        const int unit = escapedUnit(text, i);
        if (unit < 0xd800 || unit > 0xdfff) {
            out += text.substr(i, 2);  // any other escape, valid or not
            i += 2;
            continue;
        }
        const int next = escapedUnit(text, i + 6);
        if (unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
            out += text.substr(i, 12);
            i += 12;
        } else {
            out += "\\ufffd";
            i += 6;
        }
    }
    return out;
}

// The library refuses a number whose double is not finite (error 406); the
// JSON grammar does not, so each such number, found by the library's own
// lexer, is swapped for "0e0" and the text judged again. Ending in exponent
// digits, like any number that can overflow, it cannot run on into what
// follows ("1e999e5" must stay wrong).
bool acceptedByGrammar(std::string text) {
    constexpr int numberOverflow = 406;
    for (;;) {
        Acceptor acceptor;
        if (nlohmann::json::sax_parse(text, &acceptor, nlohmann::json::input_format_t::json,
                                      true)) {
            return true;
        }
        if (!acceptor.error || acceptor.error->id != numberOverflow) return false;
        const auto& [position, token, id] = *acceptor.error;
        require(position >= token.size() &&
                    text.compare(position - token.size(), token.size(), token) == 0,
                "oracle: the overflowing number stands where the library says");
        text.replace(position - token.size(), token.size(), "0e0");
    }
}

bool isStrictJson(std::string_view body) {
    // The library skips a leading byte-order mark; JSON text has none.
    if (body.starts_with("\xef\xbb\xbf")) return false;
    // No NUL byte stands anywhere in JSON text: it is no white space, and
    // inside a string it must be escaped. The library would take it for the
    // end of its input and accept what came before.
    if (body.find('\0') != std::string_view::npos) return false;
    // Only JSON's four white-space bytes may stand before the value.
    const std::size_t first = body.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return false;
    const char c = body[first];
    const bool valueStart = c == '{' || c == '[' || c == '"' || c == '-' ||
                            (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
    return valueStart && acceptedByGrammar(bridgeUnpairedSurrogates(replaceInvalidUtf8(body)));
}

std::string quotedByte(unsigned char byte) {
    static constexpr char hex[] = "0123456789abcdef";
    if (byte == '\'' || byte == '\\') return std::string("'\\") + static_cast<char>(byte) + "'";
    if (byte >= 0x20 && byte < 0x7f) return std::string("'") + static_cast<char>(byte) + "'";
    return std::string("'\\x") + hex[byte >> 4] + hex[byte & 0xf] + "'";
}

bool isTypeFault(std::string_view error) {
    constexpr std::string_view kinds[] = {"bool", "number", "string", "object", "array"};
    constexpr std::string_view targets[] = {"Response",
                                            "field code of type int64",
                                            "field msg of type string",
                                            "field data of type object",
                                            "field data.key of type string",
                                            "field data.pem of type string",
                                            "field data.expire_time of type string"};
    for (std::string_view kind : kinds) {
        for (std::string_view target : targets) {
            if (error == "cannot decode " + std::string(kind) + " into " + std::string(target)) {
                return true;
            }
        }
    }
    return false;
}

// "invalid character 'x' at offset N", naming the byte at N.
bool isInvalidCharacter(std::string_view body, std::string_view error) {
    constexpr std::string_view prefix = "invalid character ";
    constexpr std::string_view middle = " at offset ";
    const std::size_t at = error.rfind(middle);
    if (!error.starts_with(prefix) || at == std::string_view::npos) return false;
    const std::string_view digits = error.substr(at + middle.size());
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != digits.npos) {
        return false;
    }
    const std::size_t offset = std::stoull(std::string(digits));
    return offset < body.size() && error.substr(prefix.size(), at - prefix.size()) ==
                                       quotedByte(static_cast<unsigned char>(body[offset]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto decoded = certpull::decodeResponse(body);
    const bool strict = isStrictJson(body);
    if (decoded) {
        require(strict, "only strict JSON is decoded");
        for (const std::string_view text :
             {std::string_view(decoded->Msg), std::string_view(decoded->Data.Key),
              std::string_view(decoded->Data.Pem), std::string_view(decoded->Data.ExpireTime)}) {
            require(isValidUtf8(text), "every decoded text is valid UTF-8");
        }
        return 0;
    }
    const std::string& error = decoded.error();
    if (isTypeFault(error)) {
        require(strict, "a type fault is reported only when the syntax is sound");
    } else {
        require(error == "unexpected end of JSON input" || isInvalidCharacter(body, error),
                "an error is one of the reader's forms, quoting only the byte it names");
        require(!strict, "strict JSON never fails with a syntax fault");
    }
    return 0;
}
