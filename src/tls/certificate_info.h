#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

struct CertificateInfo {
    std::string subject;    // one line, RFC 2253 form ("CN=example.org,O=Example")
    std::int64_t notAfter;  // unix seconds
};

// The first certificate block of a PEM text as a server takes its leaf
// (CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE, read like
// PEM_read_bio_X509_AUX), in DER: the bytes the server presents.
Result<std::string> leafDer(std::string_view pem);

// The installed file's leaf facts; the error says why ("open <path>: no such
// file or directory", "<path>: no certificate").
Result<CertificateInfo> installedCertificate(const std::string& pemPath);

// How lines show a time such as notAfter: "2027-01-16T15:45:00Z" (UTC), or
// the number itself for one gmtime cannot break down.
std::string utcTimeText(std::int64_t unixSeconds);

// The facts of a certificate in hand, such as one a server presented. May
// throw std::bad_alloc; the entries above catch it.
CertificateInfo certificateInfo(const X509* certificate);

}  // namespace certpull
