#include "tls/certificate_info.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

#include "tls/pem.h"
#include "util/text.h"

namespace certpull {
namespace {

constexpr const char* noCertificate = "no certificate";
constexpr const char* unreadableCertificate = "unreadable certificate";

// The leaf of pem, or why there is none. The error queue starts and ends
// empty, so that what is judged is this reader's.
Result<X509Cert> leafOf(std::string_view pem) {
    ERR_clear_error();
    X509Cert leaf;
    if (const Bio bio = readOnlyBio(pem)) leaf = readLeaf(bio.get());
    const bool none = endOfText();
    const bool memory = drainedMemoryFailure();
    if (leaf) return leaf;
    if (memory) return fail(outOfMemory);
    return fail(none ? noCertificate : unreadableCertificate);
}

std::string derOf(const X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) throw std::bad_alloc();  // a certificate read from DER encodes again
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate, &out) != length) throw std::bad_alloc();
    return der;
}

}  // namespace

CertificateInfo certificateInfo(const X509* certificate) {
    CertificateInfo info{{}, 0};
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
        throw std::bad_alloc();
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    info.subject.assign(text, static_cast<std::size_t>(std::max(length, 0L)));
    std::tm when{};
    // A validity time that does not parse leaves the epoch; a certificate
    // OpenSSL decoded has one that does.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) == 1) info.notAfter = timegm(&when);
    return info;
}

std::string utcTimeText(std::int64_t unixSeconds) {
    const auto time = static_cast<std::time_t>(unixSeconds);
    std::tm when{};
    char text[32] = {};
    if (!gmtime_r(&time, &when) ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when) == 0) {
        return std::to_string(unixSeconds);
    }
    return text;
}

Result<std::string> leafDer(std::string_view pem) {
    try {
        Result<X509Cert> leaf = leafOf(pem);
        if (!leaf) return fail(std::move(leaf.error()));
        return derOf(leaf->get());
    } catch (const std::bad_alloc&) {
        ERR_clear_error();
        return fail(outOfMemory);
    }
}

Result<CertificateInfo> certificateIn(std::string_view pem, const std::string& path) {
    try {
        Result<X509Cert> leaf = leafOf(pem);
        if (!leaf) {
            if (leaf.error() == outOfMemory) return fail(std::move(leaf.error()));
            return fail(path + ": " + leaf.error());
        }
        return certificateInfo(leaf->get());
    } catch (const std::bad_alloc&) {
        ERR_clear_error();
        return fail(outOfMemory);
    }
}

}  // namespace certpull
