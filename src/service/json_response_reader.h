#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/response.h"

namespace certpull {

// Where the JSON library stopped on malformed input, in the offsets of the
// text it was given.
struct JsonSyntaxFault {
    std::size_t position = 0;      // bytes read, counting the one that broke the syntax
    std::size_t tokenLength = 0;   // length of the library's last-token text
    bool unexpectedToken = false;  // a well-formed token in the wrong place
};

// Fills a Response from the library's SAX events, members in body order.
// It reads on after a type fault so that the whole body's syntax is checked;
// the record is only meaningful when neither fault is set.
class JsonResponseReader final : public nlohmann::json_sax<nlohmann::json> {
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
    enum class Slot { Body, Code, Msg, Data, Key, Pem, ExpireTime, Skipped };
    // An object whose member names are matched.
    enum class Scope { Response, Data };

    bool other(std::string_view kind);
    bool setCode(std::int64_t value);
    std::string* text(Slot slot);

    Response response_;
    Slot slot_ = Slot::Body;
    std::vector<Scope> scopes_;
    std::size_t skipDepth_ = 0;  // depth inside a value that is skipped
    std::optional<std::string> typeFault_;
    std::optional<JsonSyntaxFault> syntaxFault_;
};

}  // namespace certpull
