#include "service/client_identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <array>

#include "tls/pem.h"

namespace certpull {
namespace {

// Asked for a password, the reader gets none: the key is given to libcurl
// as it is, and libcurl has none to give either.
int noPassword(char*, int, int, void*) {
    return -1;
}

std::string notRead(const std::string& path, std::string_view what) {
    return std::string(clientUnreadable) + "read " + path + ": " + std::string(what);
}

}  // namespace

Status checkClientIdentity(const ClientIdentity& identity) {
    ERR_set_mark();
    const Bio certBio = readOnlyBio(identity.certificate);
    const X509Cert cert = certBio ? readLeaf(certBio.get()) : nullptr;
    const Bio keyBio = readOnlyBio(identity.key);
    const PrivateKey key(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr) : nullptr);
    const bool matched = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    const bool memory = drainedMemoryFailure();
    ERR_pop_to_mark();
    if (memory) return fail(std::string(clientUnreadable) + outOfMemory);
    if (!cert) return fail(notRead(identity.certificatePath, "no certificate in PEM"));
    if (!key) {
        return fail(notRead(identity.keyPath, "no private key in PEM without a password"));
    }
    if (!matched) {
        return fail(std::string(clientMismatched) + "key " + identity.keyPath +
                    " does not match certificate " + identity.certificatePath);
    }
    return {};
}

std::optional<std::string> refusedByAlert(int description) {
    // The alerts a server sends over the client's certificate, by their
    // names in the TLS standards: OpenSSL 3.0 names the last "unknown".
    struct Alert {
        int description;
        std::string_view name;
    };
    constexpr std::array refusing = {
        Alert{SSL3_AD_BAD_CERTIFICATE, "bad certificate"},
        Alert{SSL3_AD_UNSUPPORTED_CERTIFICATE, "unsupported certificate"},
        Alert{SSL3_AD_CERTIFICATE_REVOKED, "certificate revoked"},
        Alert{SSL3_AD_CERTIFICATE_EXPIRED, "certificate expired"},
        Alert{SSL3_AD_CERTIFICATE_UNKNOWN, "certificate unknown"},
        Alert{TLS1_AD_UNKNOWN_CA, "unknown CA"},
        Alert{TLS1_AD_ACCESS_DENIED, "access denied"},
        Alert{TLS13_AD_CERTIFICATE_REQUIRED, "certificate required"},
    };
    for (const Alert& alert : refusing) {
        if (alert.description == description) {
            return std::string(clientRefused) + "TLS alert \"" + std::string(alert.name) + "\"";
        }
    }
    return std::nullopt;
}

std::optional<std::string> refusedByReply(long status, std::string_view body) {
    // nginx's titles for a certificate missing and for one it did not verify.
    constexpr std::array pages = {"No required SSL certificate was sent",
                                  "The SSL certificate error"};
    if (status != 400) return std::nullopt;
    for (const std::string_view page : pages) {
        if (body.find(page) != std::string_view::npos) {
            return std::string(clientRefused) + "400 " + std::string(page);
        }
    }
    return std::nullopt;
}

}  // namespace certpull
