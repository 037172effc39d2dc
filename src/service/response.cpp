#include "service/response.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "service/json_body.h"
#include "service/json_response_reader.h"

namespace certpull {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// One byte of the body, quoted; never more, as a broken reply may hold a key.
std::string quotedByte(unsigned char byte) {
    std::string out = "'";
    if (byte == '\'' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
        out += static_cast<char>(byte);
    } else {
        out += "\\x";
        out += hexDigits[byte >> 4];
        out += hexDigits[byte & 0xf];
    }
    return out + "'";
}

std::string invalidCharacter(std::string_view body, std::size_t offset) {
    return "invalid character " + quotedByte(static_cast<unsigned char>(body[offset])) +
           " at offset " + std::to_string(offset);
}

bool isStructural(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// Where the misplaced token that ends at end begins. The library's token
// text is exact for strings and numbers only; it runs on over structural
// characters and literals.
std::size_t tokenStart(std::string_view text, std::size_t end, std::size_t tokenLength) {
    const char last = text[end - 1];
    if (isStructural(last)) return end - 1;
    if (last >= 'a' && last <= 'z') {
        for (const std::string_view literal : {"true", "false", "null"}) {
            if (text.substr(0, end).ends_with(literal)) return end - literal.size();
        }
    }
    return tokenLength <= end ? end - tokenLength : end - 1;
}

std::string syntaxText(std::string_view body, const JsonBody& prepared,
                       const JsonSyntaxFault& fault) {
    const std::string& text = prepared.text;
    if (fault.position == 0 || fault.position > text.size()) return "unexpected end of JSON input";
    // A lexer fault ends on the offending byte; a misplaced token is shown by
    // its first byte.
    const std::size_t at = fault.unexpectedToken
                               ? tokenStart(text, fault.position, fault.tokenLength)
                               : fault.position - 1;
    return invalidCharacter(body, prepared.originalOffset(at));
}

Result<Response> decode(std::string_view body) {
    // 0xEF cannot start a JSON value, but the library would skip it as part of
    // a byte-order mark.
    if (!body.empty() && static_cast<unsigned char>(body[0]) == 0xef) {
        return fail(invalidCharacter(body, 0));
    }
    const JsonBody prepared = prepareJsonBody(body);
    JsonResponseReader reader;
    nlohmann::json::sax_parse(prepared.text.begin(), prepared.text.end(), &reader,
                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (reader.syntaxFault()) return fail(syntaxText(body, prepared, *reader.syntaxFault()));
    if (reader.typeFault()) return fail(*reader.typeFault());
    return reader.response();
}

}  // namespace

Result<Response> decodeResponse(std::string_view body) {
    try {
        return decode(body);
    } catch (const std::exception&) {
        // The library's texts quote the body, so none of them is passed on.
        return fail("cannot decode the reply");
    }
}

}  // namespace certpull
