/*
 * Decodes a reply body into a Response as the JSON library's SAX parser reports events, with no
 * document tree built. key() matches each member name, ignoring ASCII case, against the current
 * scope and sets slot_, which tells the next value event where it goes. scopes_ tracks the
 * Response and Data objects being filled, and skipDepth_ counts nesting inside values that are not
 * kept. A wrongly typed value records the first type fault and reading goes on; parse_error
 * records the syntax fault and stops the parse.
 */
#include "service/json_response_reader.h"

#include <limits>

namespace certpull {
namespace {

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only name is lowered, so wireKey must be given in lower case: "Code" and "CODE" both match
// "code", and a length difference rejects at once.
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

// Only the string fields have storage here; Body, Code, Data and Skipped give null, so a string in
// one of those places becomes a type fault in string().
std::string* JsonResponseReader::text(Slot slot) {
    switch (slot) {
        case Slot::Msg: return &response_.Msg;
        case Slot::Key: return &response_.Data.Key;
        case Slot::Pem: return &response_.Data.Pem;
        case Slot::ExpireTime: return &response_.Data.ExpireTime;
        default: return nullptr;
    }
}

bool JsonResponseReader::other(std::string_view kind) {
    // Inside a skipped value or an unknown member nothing is wrong, and only the first fault is
    // kept; returning true lets the parser go on and check the rest of the syntax.
    if (skipDepth_ > 0 || slot_ == Slot::Skipped || typeFault_) return true;
    const char* target = "";
    switch (slot_) {
        case Slot::Body: target = "Response"; break;
        case Slot::Code: target = "field code of type int64"; break;
        case Slot::Msg: target = "field msg of type string"; break;
        case Slot::Data: target = "field data of type object"; break;
        case Slot::Key: target = "field data.key of type string"; break;
        case Slot::Pem: target = "field data.pem of type string"; break;
        case Slot::ExpireTime: target = "field data.expire_time of type string"; break;
        case Slot::Skipped: break;
    }
    // For {"code":"5"} this gives "cannot decode string into field code of type int64".
    typeFault_ = "cannot decode " + std::string(kind) + " into " + target;
    return true;
}

bool JsonResponseReader::setCode(std::int64_t value) {
    if (skipDepth_ == 0 && slot_ == Slot::Code) {
        response_.Code = value;
        return true;
    }
    return other("number");
}

bool JsonResponseReader::number_integer(number_integer_t value) {
    return setCode(value);
}

bool JsonResponseReader::number_unsigned(number_unsigned_t value) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, is a type fault rather than
    // wrapping to a negative code.
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        return other("number");
    }
    return setCode(static_cast<std::int64_t>(value));
}

bool JsonResponseReader::string(string_t& value) {
    // Inside a skipped value no field is looked up, and other() lets the string pass.
    std::string* field = skipDepth_ == 0 ? text(slot_) : nullptr;
    if (field == nullptr) return other("string");
    *field = std::move(value);
    return true;
}

bool JsonResponseReader::start_object(std::size_t) {
    if (skipDepth_ == 0 && slot_ == Slot::Body) {
        scopes_.push_back(Scope::Response);
    } else if (skipDepth_ == 0 && slot_ == Slot::Data) {
        scopes_.push_back(Scope::Data);  // a repeated "data" fills the same record
    } else {
        other("object");
        // The object is counted even when it is a fault, so end_object() knows not to pop a scope
        // for it.
        ++skipDepth_;
    }
    return true;
}

bool JsonResponseReader::key(string_t& name) {
    if (skipDepth_ > 0) return true;
    // Reset first so that an unknown name, or one from the other scope, has its value skipped;
    // scopes_ is not empty here, as a key outside skipped values only comes inside an object this
    // reader pushed.
    slot_ = Slot::Skipped;
    if (scopes_.back() == Scope::Response) {
        if (sameName(name, "code")) slot_ = Slot::Code;
        if (sameName(name, "msg")) slot_ = Slot::Msg;
        if (sameName(name, "data")) slot_ = Slot::Data;
    } else {
        if (sameName(name, "key")) slot_ = Slot::Key;
        if (sameName(name, "pem")) slot_ = Slot::Pem;
        if (sameName(name, "expire_time")) slot_ = Slot::ExpireTime;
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
    // Arrays are never kept; other() reports one unless it is already inside a skipped value or
    // member.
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
    // Only offsets, a length and a flag are kept, never the token text, and returning false stops
    // the parse.
    syntaxFault_ = JsonSyntaxFault{position, lastToken.size(), isUnexpectedToken(error)};
    return false;
}

}  // namespace certpull
