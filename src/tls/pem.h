#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>

#include "util/handle.h"

namespace certpull {

// Owning handles for the OpenSSL objects that PEM text is read into, and the
// readers the trust store, the reply's material checks and the certificate
// checks share.
using Bio = Handle<BIO, BIO_free_all>;
using X509Cert = Handle<X509, X509_free>;
using PrivateKey = Handle<EVP_PKEY, EVP_PKEY_free>;

// Reads text in place, without a copy; the text must outlive the BIO.
inline Bio readOnlyBio(std::string_view text) {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // Over given text this fails only for want of memory, which OpenSSL words
    // as "init fail"; it is queued as what it is, for callers that tell
    // memory from broken text.
    if (!bio) ERR_raise(ERR_LIB_BIO, ERR_R_MALLOC_FAILURE);
    return bio;
}

// One block as PEM_read_bio_ex hands it over. Its bytes may be a private
// key, so the reader keeps them, and the lines it reads them from, in memory
// it wipes (PEM_FLAG_SECURE), and they are wiped when the block goes.
struct PemBlock {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;

    PemBlock() = default;
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock() {
        OPENSSL_secure_free(name);
        OPENSSL_secure_free(header);
        OPENSSL_secure_clear_free(data, static_cast<std::size_t>(length));
    }

    // Reads the next block; false at the end of the text or on a broken block.
    bool read(BIO* bio) {
        const unsigned long before = ERR_peek_last_error();
        if (PEM_read_bio_ex(bio, &name, &header, &data, &length,
                            PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1) {
            return true;
        }
        // The reader queues every fault of the text; a failure it queues
        // nothing for is an allocation of its own that failed.
        if (ERR_peek_last_error() == before) ERR_raise(ERR_LIB_PEM, ERR_R_MALLOC_FAILURE);
        return false;
    }
};

// A certificate block: the labels OpenSSL's certificate reader
// (PEM_read_bio_X509) takes, "CERTIFICATE" and the older "X509 CERTIFICATE".
inline bool isCertificateLabel(const char* name) {
    return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0;
}

// A block a server takes as its leaf: the labels of the reader nginx and
// others load the first certificate with (PEM_read_bio_X509_AUX), which adds
// "TRUSTED CERTIFICATE" to those above.
inline bool isLeafLabel(const char* name) {
    return isCertificateLabel(name) || std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// Whether the reader stopped because no block was left, not at a broken one.
inline bool endOfText() {
    const unsigned long error = ERR_peek_last_error();
    return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

// The certificate a server presents from its certificate file: blocks of
// other kinds are passed over up to the first leaf block, which is decoded
// the way that reader decodes it, trust settings and all. Null at the end of
// the text (endOfText), at a broken block, or for a leaf that does not decode.
inline X509Cert readLeaf(BIO* bio) {
    for (;;) {
        PemBlock block;
        if (!block.read(bio)) return nullptr;
        if (!isLeafLabel(block.name)) continue;
        const unsigned char* der = block.data;
        return X509Cert(d2i_X509_AUX(nullptr, &der, block.length));
    }
}

// Whether an OpenSSL allocation failed since the queue was last emptied;
// empties it.
inline bool drainedMemoryFailure() {
    bool memory = false;
    while (const unsigned long error = ERR_get_error()) {
        memory = memory || ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE;
    }
    return memory;
}

}  // namespace certpull
