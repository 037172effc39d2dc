#pragma once

#include <string>

#include "ossl.h"
#include "util/result.h"

namespace certpull::certservice {

// What a new certificate says about its subject.
struct CertProfile {
    std::string commonName;
    std::string subjectAltName;  // OpenSSL config syntax ("DNS:a,IP:1.2.3.4"); empty for none
    bool authority = false;      // a CA that signs others, or a TLS server leaf
    int days = 0;
};

// The certificate and key that sign; a null cert means self-signed by the subject's own key.
struct Signer {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

// A fresh EC P-256 key pair.
Result<Key> newKey();

// A version 3 certificate for subjectKey with a random serial, valid from a few minutes ago.
Result<Cert> makeCertificate(const CertProfile& profile, EVP_PKEY* subjectKey, Signer signer);

Result<std::string> pemOf(X509* cert);
Result<std::string> privatePemOf(EVP_PKEY* key);
Result<Cert> readCertificate(const std::string& path);
Result<Key> readKey(const std::string& path);

// The certificate's end of validity in UTC, "YYYY-MM-DD HH:MM:SS".
std::string expireTime(const X509* cert);

}  // namespace certpull::certservice
