#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace certpull {

// Where trusted certificates come from: the first readable file of bundleFiles,
// plus the PEM certificates of every file in directories.
struct TrustSources {
    std::vector<std::string> bundleFiles;
    std::vector<std::string> directories;
};

// The system's usual locations, or SSL_CERT_FILE / SSL_CERT_DIR where set.
TrustSources trustSourcesFromEnvironment();

// The certificates that verify the service, loaded once on first use.
class TrustStore {
public:
    explicit TrustStore(TrustSources sources) : sources_(std::move(sources)) {}

    // Makes ctx verify its peer against this store and nothing else.
    void attach(SSL_CTX* ctx);

    // The loaded store; for inspection.
    X509_STORE* store();

private:
    struct StoreDeleter {
        void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    };

    TrustSources sources_;
    std::unique_ptr<X509_STORE, StoreDeleter> store_;
};

}  // namespace certpull
