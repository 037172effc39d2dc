#pragma once

#include <filesystem>
#include <string>

#include "ossl.h"
#include "util/result.h"

namespace certpull::certservice {

// What one certificate request hands out: all three as the JSON reply carries them.
struct Issued {
    std::string key;         // the fresh private key, PEM
    std::string pem;         // the leaf certificate followed by the CA certificate, PEM
    std::string expireTime;  // the leaf's end of validity
};

// The local CA and the service's own TLS certificate, kept in a state directory so that
// clients can trust the same ca.pem across restarts.
class Authority {
  public:
    // Loads ca.key/ca.pem and server.key/server.pem from dir, creating what is missing
    // (and a new server certificate when the old one expired or another CA signed it).
    static Result<Authority> open(const std::filesystem::path& dir);

    // A fresh key and a 90-day TLS server certificate for domain, signed by the CA.
    Result<Issued> issue(const std::string& domain) const;

    EVP_PKEY* serverKey() const { return serverKey_.get(); }
    X509* serverCert() const { return serverCert_.get(); }

  private:
    Key caKey_;
    Cert caCert_;
    std::string caPem_;
    Key serverKey_;
    Cert serverCert_;
};

}  // namespace certpull::certservice
