#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls/pem.h"
#include "util/handle.h"
#include "util/result.h"

namespace certpull {

using X509Store = Handle<X509_STORE, X509_STORE_free>;
using X509StoreContext = Handle<X509_STORE_CTX, X509_STORE_CTX_free>;

// Where trusted certificates come from: the first readable file of bundleFiles,
// plus the PEM certificates of every file in directories.
struct TrustSources {
    std::vector<std::string> bundleFiles;
    std::vector<std::string> directories;
};

// The system's usual locations, or SSL_CERT_FILE / SSL_CERT_DIR where set.
TrustSources trustSourcesFromEnvironment();

// The certificates that verify the service: the whole set of the sources, read
// only as far as a verification needs.
//
// A chain is first verified against what is cheap to reach: the certificates of
// the directories filed under their subject's hash, then also the bundle. Each
// of those is a part of the whole set, so a chain they verify the whole set
// verifies too. Only when they fail is every file read, and then the chain is
// verified once more against the whole set, whose answer and error are final.
class TrustStore {
  public:
    explicit TrustStore(TrustSources sources);
    // The store's lookups point back into it.
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // Makes ctx verify its peer through verify() against this store alone.
    // The TrustStore must outlive ctx.
    Status attach(SSL_CTX* ctx);

    // Verifies the chain of ctx, a context set up on the store that attach
    // gave; on failure ctx holds the whole set's error.
    bool verify(X509_STORE_CTX* ctx);

    // The first source that could not be read for want of descriptors or
    // memory, as "open <path>: too many open files"; a failed verification
    // is then that failure's, not the peer's.
    const std::optional<std::string>& resourceFault() const { return fault_; }

  private:
    // What has been read besides the hashed names, cheapest first.
    enum class Reach { hashedNames, bundle, everything };

    bool prepare();
    bool advance();
    bool verifiesWithLoaded(X509_STORE_CTX* ctx);

    TrustSources sources_;
    X509Store store_;
    bool prepared_ = false;
    std::optional<std::string> fault_;
    Reach reach_ = Reach::hashedNames;
};

}  // namespace certpull
