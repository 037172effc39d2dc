#include "service/response.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace certpull {

bool operator==(const Response& a, const Response& b) {
    return a.Code == b.Code && a.Msg == b.Msg && a.Data.Key == b.Data.Key &&
           a.Data.Pem == b.Data.Pem && a.Data.ExpireTime == b.Data.ExpireTime;
}

void PrintTo(const Response& r, std::ostream* os) {
    *os << "Response{code=" << r.Code << " msg=\"" << r.Msg << "\" key=\"" << r.Data.Key
        << "\" pem=\"" << r.Data.Pem << "\" expire_time=\"" << r.Data.ExpireTime << "\"}";
}

namespace {

struct Error {
    std::string text;
};

struct DecodeCase {
    std::string body;
    std::variant<Response, Error> expected;
};

Response code(std::int64_t value) {
    return Response{value, "", {}};
}
Response msg(std::string text) {
    return Response{0, std::move(text), {}};
}
Response data(std::string key, std::string pem = "") {
    return Response{0, "", {SecretText(key), SecretText(pem), ""}};
}

const std::string endOfInput = "unexpected end of JSON input";
const std::string badCode = "cannot decode number into field code of type int64";

TEST(DecodeResponse, Table) {
    const std::vector<DecodeCase> cases = {
        // Plain replies, white space around, case-insensitive names.
        {R"({"code":0,"msg":"ok","data":{"key":"K","pem":"P","expire_time":"2030-01-01"}})",
         Response{0, "ok", {"K", "P", "2030-01-01"}}},
        {" \t\r\n{\"code\" : 7 }\r\n ", code(7)},
        {R"({"CODE":-3,"Msg":"m","DaTa":{"KEY":"k","Pem":"p","EXPIRE_TIME":"e"}})",
         Response{-3, "m", {"k", "p", "e"}}},
        {R"({"c\u006fde":4})", code(4)},
        // null and absent members leave fields empty; a null body is an empty object.
        {"null", Response{}},
        // A surrogate escape that is not half of a pair decodes to U+FFFD.
        {R"({"msg":"\ud800"})", msg("\xef\xbf\xbd")},
        {R"({"msg":"a\udc00\ud83d\ude00\ud83dx"})",
         msg("a\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbdx")},
        {R"({"msg":"\ud83d\u0041"})", msg("\xef\xbf\xbd"
                                          "A")},
        {" null ", Response{}},
        {"{}", Response{}},
        {R"({"code":null,"msg":null,"data":null})", Response{}},
        {R"({"data":{"key":null,"pem":null,"expire_time":null}})", Response{}},
        // Unknown members are skipped, whatever they hold; key/pem only count inside data.
        {R"({"x":[1,{"code":5},[["s"]]],"y":{"data":{"key":"no"}},"z":1e400,"t":true,"code":3})",
         code(3)},
        {R"({"key":"top","pem":"top","data":{"code":9,"msg":"in","data":{"key":"deep"},"key":"k"}})",
         data("k")},
        {R"({"cöde":1,"codes":2,"code ":3})", Response{}},
        // Repeated members apply in order; repeated data objects merge.
        {R"({"code":1,"code":2,"msg":"a","msg":"b"})", Response{2, "b", {}}},
        {R"({"code":5,"code":null})", code(5)},
        {R"({"data":{"key":"k1","pem":"p1"},"data":{"pem":"p2"},"data":null})", data("k1", "p2")},
        // Code edges.
        {R"({"code":9223372036854775807})", code(INT64_MAX)},
        {R"({"code":-9223372036854775808})", code(INT64_MIN)},
        {R"({"code":-0})", code(0)},
        {R"({"code":9223372036854775808})", Error{badCode}},
        {R"({"code":-9223372036854775809})", Error{badCode}},
        {R"({"code":1.0})", Error{badCode}},
        {R"({"code":1e2})", Error{badCode}},
        {R"({"code":1.5})", Error{badCode}},
        {R"({"code":1e400})", Error{badCode}},
        {R"({"code":"0"})", Error{"cannot decode string into field code of type int64"}},
        {R"({"code":false})", Error{"cannot decode bool into field code of type int64"}},
        // Escapes decoded; invalid UTF-8 in strings becomes one U+FFFD per byte.
        {R"({"msg":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00\u0000"})",
         msg(std::string("a\"b\\c/d\n\t\xc3\xa9\xf0\x9f\x98\x80\0", 16))},
        {"{\"msg\":\"\xc3\xa9\xff|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|"
         "\xf0\x9f\x98\x80\"}",
         msg("\xc3\xa9\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|"
             "\xf0\x9f\x98\x80")},
        // Syntax faults, shown by one byte and its offset in the original body.
        {"", Error{endOfInput}},
        {" \n ", Error{endOfInput}},
        {R"({"code":0,"data":{"key":"abc)", Error{endOfInput}},
        {"\xef\xbb\xbf{}", Error{"invalid character '\\xef' at offset 0"}},
        {"{} {}", Error{"invalid character '{' at offset 3"}},
        {"null null", Error{"invalid character 'n' at offset 5"}},
        {"[1] true", Error{"invalid character 't' at offset 4"}},
        {"{}x", Error{"invalid character 'x' at offset 2"}},
        // The library would take a NUL for the end of its input.
        {std::string("{}\0", 3), Error{"invalid character '\\x00' at offset 2"}},
        {std::string("{\"code\":0}\0{\"code\":1}", 21),
         Error{"invalid character '\\x00' at offset 10"}},
        {std::string("{\"code\":\0}", 10), Error{"invalid character '\\x00' at offset 8"}},
        {std::string("\0{}", 3), Error{"invalid character '\\x00' at offset 0"}},
        {std::string("{\"msg\":\"a\0\"}", 12), Error{"invalid character '\\x00' at offset 9"}},
        {std::string("{x\0", 3), Error{"invalid character 'x' at offset 1"}},
        {"<html><body>502 Bad Gateway</body></html>", Error{"invalid character '<' at offset 0"}},
        {"\f{}", Error{"invalid character '\\x0c' at offset 0"}},
        {"\xc2\xa0{}", Error{"invalid character '\\xc2' at offset 0"}},
        {R"({"a" 123})", Error{"invalid character '1' at offset 5"}},
        {R"({"a" false})", Error{"invalid character 'f' at offset 5"}},
        {R"({"msg":"x" "y"})", Error{"invalid character '\"' at offset 11"}},
        {R"({'code':1})", Error{"invalid character '\\'' at offset 1"}},
        {"{\"msg\":\"a\x01\"}", Error{"invalid character '\\x01' at offset 9"}},
        {"{\"msg\":\"\xff\xfe\"\xff}", Error{"invalid character '\\xff' at offset 11"}},
        {R"({"code":01})", Error{"invalid character '1' at offset 9"}},
        {R"([1e400-3])", Error{"invalid character '-' at offset 6"}},
        {R"([1e1e400])", Error{"invalid character 'e' at offset 4"}},
        // A syntax fault is reported ahead of any type fault.
        {R"({"code":"x",)", Error{endOfInput}},
        {R"([1,2]])", Error{"invalid character ']' at offset 5"}},
        // Type faults; the first in the body is the one reported.
        {"[]", Error{"cannot decode array into Response"}},
        {R"("text")", Error{"cannot decode string into Response"}},
        {"0", Error{"cannot decode number into Response"}},
        {R"({"data":[]})", Error{"cannot decode array into field data of type object"}},
        {R"({"data":"x"})", Error{"cannot decode string into field data of type object"}},
        {R"({"msg":{}})", Error{"cannot decode object into field msg of type string"}},
        {R"({"data":{"key":1}})", Error{"cannot decode number into field data.key of type string"}},
        {R"({"data":{"pem":[]}})", Error{"cannot decode array into field data.pem of type string"}},
        {R"({"data":{"expire_time":true}})",
         Error{"cannot decode bool into field data.expire_time of type string"}},
        {R"({"msg":1,"code":"x"})", Error{"cannot decode number into field msg of type string"}},
        {R"({"code":"x","msg":1})", Error{"cannot decode string into field code of type int64"}},
        {R"({"msg":"ok","data":{"key":[1]},"code":true})",
         Error{"cannot decode array into field data.key of type string"}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "body: " << c.body);
        const Result<Response> got = decodeResponse(c.body);
        if (const auto* want = std::get_if<Response>(&c.expected)) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<Error>(c.expected).text);
        }
    }
}

// Whether a body that did not decode was JSON at all is told as a value.
TEST(DecodeReply, TellsJsonOfAnotherShapeFromNoJson) {
    const struct {
        std::string_view body;
        DecodeFault::Kind kind;
    } cases[] = {
        {"<html>bad gateway</html>", DecodeFault::Kind::notJson},
        {"", DecodeFault::Kind::notJson},
        {R"({"code":0)", DecodeFault::Kind::notJson},
        {R"({"code":"x"})", DecodeFault::Kind::otherShape},
        {"[1]", DecodeFault::Kind::otherShape},
    };
    for (const auto& c : cases) {
        const Result<Response, DecodeFault> got = decodeReply(c.body);
        ASSERT_FALSE(got.has_value()) << c.body;
        EXPECT_EQ(got.error().kind, c.kind) << c.body << ": " << got.error().reason;
    }
}

// A broken reply may carry a private key: no error text may repeat any of it.
TEST(DecodeResponse, ErrorTextsDoNotQuoteTheBody) {
    const std::string secret =
        R"(-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7)"
        R"(VJTUt9Us8cKjMzEfYyjiWA4R4\n-----END PRIVATE KEY-----\n)";
    const std::vector<std::string> bodies = {
        R"({"code":")" + secret + R"("})",
        R"({"data":{"key":")" + secret + R"("}})" + R"("next")",
        R"({"data":{"key":")" + secret + R"("x})",
        R"({"data":{"key":")" + secret,
        R"({"data":{"key":")" + secret + "\x01" + secret + R"("}})",
        R"({"data":{"key":")" + secret + R"(" ")" + secret + R"("}})",
        R"({"data":{")" + secret + R"(" ")" + secret + R"("}})",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const Result<Response> got = decodeResponse(body);
        ASSERT_FALSE(got.has_value());
        for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
            ASSERT_EQ(got.error().find(secret.substr(i, 3)), std::string::npos)
                << "error \"" << got.error() << "\" repeats \"" << secret.substr(i, 3) << "\"";
        }
    }
}

}  // namespace
}  // namespace certpull
