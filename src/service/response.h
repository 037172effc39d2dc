#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

// The certificate material of a reply.
struct ResponseData {
    std::string Key;
    std::string Pem;
    std::string ExpireTime;  // as the service states it; not used
};

// The decoded reply of the certificate service.
struct Response {
    std::int64_t Code = 0;  // 0 means success
    std::string Msg;
    ResponseData Data;
};

// Decodes a whole reply body. The error is the JSON reader's text, without
// any prefix, and never quotes more than one character of the body.
Result<Response> decodeResponse(std::string_view body);

}  // namespace certpull
