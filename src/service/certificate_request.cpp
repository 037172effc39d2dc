#include "service/certificate_request.h"

#include <openssl/crypto.h>

#include "service/fetch.h"
#include "service/query.h"
#include "service/service_host.h"

namespace certpull {

Result<Response> requestCertificate(std::string_view domain) {
    auto body = fetch(certificateUrl(serviceHost(), domain));
    if (!body) return fail(std::move(body.error()));
    auto response = decodeResponse(*body);
    // The body may hold a private key; it leaves no copy behind in memory.
    OPENSSL_cleanse(body->data(), body->size());
    if (!response) return fail("json unmarshal error:" + response.error());
    if (response->Code != 0) return fail("接口返回错误 error:" + response->Msg);
    return response;
}

}  // namespace certpull
