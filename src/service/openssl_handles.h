/*
 * Aliases of std::unique_ptr that free each OpenSSL object with its own free function when the
 * handle goes out of scope; BIO_free_all frees a whole BIO chain.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace certpull {

// Owning handles for the OpenSSL objects the trust store works with.
template <class T, void (*Free)(T*)>
struct OpensslDeleter {
    // unique_ptr calls this only for a non-null pointer.
    void operator()(T* object) const { Free(object); }
};

using Bio = std::unique_ptr<BIO, OpensslDeleter<BIO, BIO_free_all>>;
using X509Cert = std::unique_ptr<X509, OpensslDeleter<X509, X509_free>>;
using X509Store = std::unique_ptr<X509_STORE, OpensslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreContext =
    std::unique_ptr<X509_STORE_CTX, OpensslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY, EVP_PKEY_free>>;

}  // namespace certpull
