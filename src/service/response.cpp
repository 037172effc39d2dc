#include "service/response.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/json_body.h"
#include "util/text.h"

namespace certpull {

// Where the JSON library stopped on malformed input, in the offsets of the
// text it was given.
struct JsonSyntaxFault {
    std::size_t position = 0;      // bytes read, counting the one that broke the syntax
    std::size_t tokenLength = 0;   // length of the library's last-token text
    bool unexpectedToken = false;  // a well-formed token in the wrong place
};

// The library with SecretText as its string type: each string token (the
// key's among them) is decoded into a buffer that is wiped. Its lexer also
// keeps the raw text of the last token, for error messages, in a vector of
// its own, which only the program's operator delete (util's wiped heap)
// wipes.
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretText>;

// Fills a Response from the library's SAX events, members in body order.
// It reads on after a type fault so that the whole body's syntax is checked;
// the record is only meaningful when neither fault is set.
class JsonResponseReader final : public nlohmann::json_sax<SecretJson> {
  public:
    const Response& response() const { return response_; }
    const std::optional<std::string>& typeFault() const { return typeFault_; }
    const std::optional<JsonSyntaxFault>& syntaxFault() const { return syntaxFault_; }

    bool null() override { return true; }
    bool boolean(bool) override { return other("bool"); }
    bool number_integer(number_integer_t value) override;
    bool number_unsigned(number_unsigned_t value) override;
    bool number_float(number_float_t, const string_t&) override { return other("number"); }
    bool string(string_t& value) override;
    bool binary(binary_t&) override { return other("binary"); }
    bool start_object(std::size_t) override;
    bool key(string_t& name) override;
    bool end_object() override;
    bool start_array(std::size_t) override;
    bool end_array() override;
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::detail::exception& error) override;

  private:
    // What the next value is decoded into.
    enum class Slot { body, code, msg, data, key, pem, expireTime, skipped };
    // An object whose member names are matched.
    enum class Scope { response, data };

    bool other(std::string_view kind);
    bool setCode(std::int64_t value);
    std::string* text(Slot slot);

    Response response_;
    Slot slot_ = Slot::body;
    std::vector<Scope> scopes_;
    std::size_t skipDepth_ = 0;  // depth inside a value that is skipped
    std::optional<std::string> typeFault_;
    std::optional<JsonSyntaxFault> syntaxFault_;
};

namespace {

bool sameName(std::string_view name, std::string_view wireKey) {
    if (name.size() != wireKey.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (asciiLower(name[i]) != wireKey[i]) return false;
    }
    return true;
}

// The library words a misplaced token as "... - unexpected <token>" and a
// lexer fault as "... - invalid ...; last read: ...". Only this fixed part is
// looked at; the text itself is never passed on, as it quotes the body.
bool isUnexpectedToken(const nlohmann::detail::exception& error) {
    if (error.id != 101) return true;  // a number the library could not store
    const std::string_view what = error.what();
    const std::size_t context = what.find("syntax error while parsing ");
    if (context == std::string_view::npos) return false;
    const std::size_t dash = what.find(" - ", context);
    return dash != std::string_view::npos && what.substr(dash + 3).starts_with("unexpected ");
}

}  // namespace

std::string* JsonResponseReader::text(Slot slot) {
    switch (slot) {
        case Slot::msg: return &response_.Msg;
        case Slot::expireTime: return &response_.Data.ExpireTime;
        default: return nullptr;
    }
}

bool JsonResponseReader::other(std::string_view kind) {
    if (skipDepth_ > 0 || slot_ == Slot::skipped || typeFault_) return true;
    const char* target = "";
    switch (slot_) {
        case Slot::body: target = "Response"; break;
        case Slot::code: target = "field code of type int64"; break;
        case Slot::msg: target = "field msg of type string"; break;
        case Slot::data: target = "field data of type object"; break;
        case Slot::key: target = "field data.key of type string"; break;
        case Slot::pem: target = "field data.pem of type string"; break;
        case Slot::expireTime: target = "field data.expire_time of type string"; break;
        case Slot::skipped: break;
    }
    typeFault_ = "cannot decode " + std::string(kind) + " into " + target;
    return true;
}

bool JsonResponseReader::setCode(std::int64_t value) {
    if (skipDepth_ == 0 && slot_ == Slot::code) {
        response_.Code = value;
        return true;
    }
    return other("number");
}

bool JsonResponseReader::number_integer(number_integer_t value) {
    return setCode(value);
}

bool JsonResponseReader::number_unsigned(number_unsigned_t value) {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        return other("number");
    }
    return setCode(static_cast<std::int64_t>(value));
}

bool JsonResponseReader::string(string_t& value) {
    if (skipDepth_ > 0) return other("string");
    switch (slot_) {
        case Slot::key: response_.Data.Key = std::move(value); return true;
        case Slot::pem: response_.Data.Pem = std::move(value); return true;
        default: break;
    }
    std::string* field = text(slot_);
    if (field == nullptr) return other("string");
    field->assign(value);
    return true;
}

bool JsonResponseReader::start_object(std::size_t) {
    if (skipDepth_ == 0 && slot_ == Slot::body) {
        scopes_.push_back(Scope::response);
    } else if (skipDepth_ == 0 && slot_ == Slot::data) {
        scopes_.push_back(Scope::data);  // a repeated "data" fills the same record
    } else {
        other("object");
        ++skipDepth_;
    }
    return true;
}

bool JsonResponseReader::key(string_t& name) {
    if (skipDepth_ > 0) return true;
    slot_ = Slot::skipped;
    if (scopes_.back() == Scope::response) {
        if (sameName(name, "code")) slot_ = Slot::code;
        if (sameName(name, "msg")) slot_ = Slot::msg;
        if (sameName(name, "data")) slot_ = Slot::data;
    } else {
        if (sameName(name, "key")) slot_ = Slot::key;
        if (sameName(name, "pem")) slot_ = Slot::pem;
        if (sameName(name, "expire_time")) slot_ = Slot::expireTime;
    }
    return true;
}

bool JsonResponseReader::end_object() {
    if (skipDepth_ > 0) {
        --skipDepth_;
    } else {
        scopes_.pop_back();
    }
    return true;
}

bool JsonResponseReader::start_array(std::size_t) {
    other("array");
    ++skipDepth_;
    return true;
}

bool JsonResponseReader::end_array() {
    --skipDepth_;
    return true;
}

bool JsonResponseReader::parse_error(std::size_t position, const std::string& lastToken,
                                     const nlohmann::detail::exception& error) {
    syntaxFault_ = JsonSyntaxFault{position, lastToken.size(), isUnexpectedToken(error)};
    return false;
}

namespace {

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
        appendHex(out, byte);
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

// The offset in prepared text of the byte a syntax fault is shown by, or
// nullopt when the input ended too early.
std::optional<std::size_t> faultOffset(std::string_view text, const JsonSyntaxFault& fault) {
    if (fault.position == 0 || fault.position > text.size()) return std::nullopt;
    // A lexer fault ends on the offending byte; a misplaced token is shown by
    // its first byte.
    return fault.unexpectedToken ? tokenStart(text, fault.position, fault.tokenLength)
                                 : fault.position - 1;
}

std::unexpected<DecodeFault> notJson(std::string reason) {
    return std::unexpected(DecodeFault{std::move(reason), DecodeFault::Kind::notJson});
}

Result<Response, DecodeFault> decode(std::string_view body) {
    // 0xEF cannot start a JSON value, but the library would skip it as part of
    // a byte-order mark.
    if (!body.empty() && static_cast<unsigned char>(body[0]) == 0xef) {
        return notJson(invalidCharacter(body, 0));
    }
    const JsonBody prepared = prepareJsonBody(body);
    JsonResponseReader reader;
    // The library's own parser, as sax_parse would call it for JSON input;
    // sax_parse itself also instantiates the binary formats' reader, which
    // takes a string type built from std::string.
    auto input = nlohmann::detail::input_adapter(prepared.text.begin(), prepared.text.end());
    nlohmann::detail::parser<SecretJson, decltype(input)>(std::move(input), nullptr,
                                                          /*allow_exceptions=*/true,
                                                          /*skip_comments=*/false)
        .sax_parse(&reader, /*strict=*/true);
    // The library takes a NUL byte for the end of its input, which would let
    // anything after it pass. JSON has no place for one outside strings, and
    // inside them it is a fault at the same byte, so the first NUL is a fault
    // unless an earlier one was found.
    const std::size_t nul = prepared.text.find('\0');
    if (reader.syntaxFault() || nul != std::string::npos) {
        std::optional<std::size_t> at;
        if (reader.syntaxFault()) at = faultOffset(prepared.text, *reader.syntaxFault());
        if (nul != std::string::npos && (!at || nul < *at)) at = nul;
        if (!at) return notJson("unexpected end of JSON input");
        return notJson(invalidCharacter(body, prepared.originalOffset(*at)));
    }
    if (reader.typeFault()) {
        return std::unexpected(DecodeFault{*reader.typeFault(), DecodeFault::Kind::otherShape});
    }
    return reader.response();
}

}  // namespace

Result<Response, DecodeFault> decodeReply(std::string_view body) {
    try {
        return decode(body);
    } catch (const std::bad_alloc&) {
        // Not the reply's fault: said as such, not as a reply that does not decode.
        return std::unexpected(DecodeFault{outOfMemory, DecodeFault::Kind::other});
    } catch (const std::exception&) {
        // The library's texts quote the body, so none of them is passed on.
        return std::unexpected(DecodeFault{"cannot decode the reply", DecodeFault::Kind::other});
    }
}

Result<Response> decodeResponse(std::string_view body) {
    Result<Response, DecodeFault> decoded = decodeReply(body);
    if (!decoded) return fail(std::move(decoded.error().reason));
    return std::move(*decoded);
}

}  // namespace certpull
