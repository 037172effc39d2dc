#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/secret.h"

namespace certpull {

// The certificate material of a reply.
struct ResponseData {
    SecretText Key;
    SecretText Pem;
    std::string ExpireTime;  // as the service states it; not used
};

// The decoded reply of the certificate service.
struct Response {
    std::int64_t Code = 0;  // 0 means success
    std::string Msg;
    ResponseData Data;
};

// Why a reply body did not decode: the JSON reader's text, without any
// prefix, never quoting more than one character of the body; and whether the
// body is no JSON at all or JSON of another shape than the service's reply.
struct DecodeFault {
    enum class Kind { notJson, otherShape, other };
    std::string reason;
    Kind kind = Kind::other;
};

// Decodes a whole reply body.
Result<Response, DecodeFault> decodeReply(std::string_view body);

// decodeReply, its error the reason alone.
Result<Response> decodeResponse(std::string_view body);

// Judges the reply's non-empty key and certificate texts as a server would
// load them: the key must read without a password (an encrypted key passes
// unread), the certificate text must hold at least one certificate block and
// every one must read, and a key that was read must belong to the first
// certificate. The error is the full message the outcome line shows; an
// allocation that fails in the checks is a read failure naming memory.
Status checkMaterial(std::string_view key, std::string_view pem);

}  // namespace certpull
