#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "service/response.h"
#include "texts/messages.h"
#include "tls/pem.h"

// The reply's key and certificate are judged by OpenSSL's own PEM readers, the
// ones web servers load them with, so that what passes here is what a server
// can load, and a pair that cannot work never replaces one that does.

namespace certpull {
namespace {

// Asked for a password, the reader gets none: a key that needs one is not read here.
int noPassword(char*, int, int, void*) {
    return -1;
}

// An encrypted private key block: PKCS#8's own label, or a traditional block
// whose header says it is encrypted. A server with a password file can load
// it, so it passes unread.
bool holdsEncryptedKey(std::string_view text) {
    const Bio bio = readOnlyBio(text);
    if (!bio) return false;
    for (;;) {
        PemBlock block;
        if (!block.read(bio.get())) return false;
        const std::string_view name = block.name;
        const std::string_view header = block.header;
        if (name == PEM_STRING_PKCS8) return true;
        if (name.ends_with("PRIVATE KEY") && header.find("Proc-Type: 4,ENCRYPTED") != header.npos) {
            return true;
        }
    }
}

enum class KeyText { read, encrypted, unreadable };

// The key a PKCS#8 decoder hands over: the type it names and the key built
// from the values it exports.
struct DecodedKey {
    const char* type = nullptr;
    EVP_PKEY* key = nullptr;
};

int importKey(const OSSL_PARAM params[], void* arg) {
    auto& decoded = *static_cast<DecodedKey*>(arg);
    const Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(
        EVP_PKEY_CTX_new_from_name(nullptr, decoded.type, nullptr));
    // EVP_PKEY_fromdata only reads params; OpenSSL 3.0 declares them mutable.
    return context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
           EVP_PKEY_fromdata(context.get(), &decoded.key, EVP_PKEY_KEYPAIR,
                             const_cast<OSSL_PARAM*>(params)) == 1;
}

int constructKey(OSSL_DECODER_INSTANCE* decoder, const OSSL_PARAM* params, void* arg) {
    auto& decoded = *static_cast<DecodedKey*>(arg);
    const OSSL_PARAM* type = OSSL_PARAM_locate_const(params, OSSL_OBJECT_PARAM_DATA_TYPE);
    const OSSL_PARAM* object = OSSL_PARAM_locate_const(params, OSSL_OBJECT_PARAM_REFERENCE);
    if (!type || !object || object->data_type != OSSL_PARAM_OCTET_STRING ||
        OSSL_PARAM_get_utf8_string_ptr(type, &decoded.type) != 1) {
        return 0;
    }
    return OSSL_DECODER_export(decoder, object->data, object->data_size, importKey, &decoded);
}

// An unencrypted PKCS#8 block, the form services hand out, read by the one
// decoder for its structure and key type. OpenSSL 3.0's
// OSSL_DECODER_CTX_new_for_pkey matches every decoder it has against the key
// type and then chains every decoder of their inputs, whatever the structure
// given: about a million instructions before the first byte is read, several
// times the decoding itself. The key is built from what the decoder exports,
// as that function does for a decoder of another provider.
PrivateKey decodePkcs8(const PemBlock& block) {
    const unsigned char* der = block.data;
    const Handle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, block.length));
    const ASN1_OBJECT* algorithm = nullptr;
    if (!info || PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1) {
        return nullptr;
    }
    char type[80];
    if (OBJ_obj2txt(type, sizeof type, algorithm, 1) <= 0) return nullptr;
    const Handle<OSSL_DECODER, OSSL_DECODER_free> decoder(
        OSSL_DECODER_fetch(nullptr, type, "input=der,structure=PrivateKeyInfo"));
    const Handle<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> context(OSSL_DECODER_CTX_new());
    DecodedKey decoded;
    if (!decoder || !context || OSSL_DECODER_CTX_set_input_type(context.get(), "DER") != 1 ||
        OSSL_DECODER_CTX_set_input_structure(context.get(), "PrivateKeyInfo") != 1 ||
        OSSL_DECODER_CTX_set_selection(context.get(), EVP_PKEY_KEYPAIR) != 1 ||
        OSSL_DECODER_CTX_add_decoder(context.get(), decoder.get()) != 1 ||
        OSSL_DECODER_CTX_set_construct(context.get(), constructKey) != 1 ||
        OSSL_DECODER_CTX_set_construct_data(context.get(), &decoded) != 1) {
        return nullptr;
    }
    der = block.data;
    auto left = static_cast<std::size_t>(block.length);
    if (OSSL_DECODER_from_data(context.get(), &der, &left) != 1) {
        EVP_PKEY_free(decoded.key);
        return nullptr;
    }
    return PrivateKey(decoded.key);
}

KeyText readKey(std::string_view text, PrivateKey& key) {
    {
        const Bio bio = readOnlyBio(text);
        PemBlock block;
        if (bio && block.read(bio.get()) && std::string_view(block.name) == PEM_STRING_PKCS8INF) {
            key = decodePkcs8(block);
        }
    }
    // Every other form, and whatever the quick way could not read, goes
    // through the general reader.
    if (!key) {
        const Bio bio = readOnlyBio(text);
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    }
    if (key) return KeyText::read;
    return holdsEncryptedKey(text) ? KeyText::encrypted : KeyText::unreadable;
}

// A library context that holds only the null provider, made once per
// process. OpenSSL 3.0 decodes each certificate's public key as it reads it,
// through the costly decoder search described above: about 1.5 million
// instructions a certificate. Read in this context, a certificate finds no
// decoder and keeps its key undecoded, as the default context keeps a key
// it cannot decode, so a block reads or not exactly as it does there. Only
// the leaf's key is needed. The context's name map is filled on its first
// use, about 2.6 million instructions once, and each block after that costs
// about 0.1 million: an intermediate and a root already pay for it, and a run
// of many instances pays it once. Null, with the memory queued, when it
// cannot be had; the next call tries again.
class KeylessContext {
  public:
    static OSSL_LIB_CTX* get() {
        static KeylessContext made;
        if (!made.context_) made.open();
        if (!made.context_) ERR_raise(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE);
        return made.context_.get();
    }

  private:
    void open() {
        LibraryContext context(OSSL_LIB_CTX_new());
        // Without a provider loaded, the first fetch would load the default one.
        Provider provider(context ? OSSL_PROVIDER_load(context.get(), "null") : nullptr);
        if (!provider) return;
        context_ = std::move(context);
        provider_ = std::move(provider);
    }

    using LibraryContext = Handle<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
    using Provider = Handle<OSSL_PROVIDER, OSSL_PROVIDER_unload>;
    // In this order, so that the provider goes before its context.
    LibraryContext context_;
    Provider provider_;
};

// The first certificate of text as a server reads its leaf, when text holds
// at least one certificate block and every certificate block in it reads;
// null otherwise. The first block a server's leaf reader takes (a "TRUSTED
// CERTIFICATE" block too) is read the way it reads it, with its trust
// settings and its key; the chain's reader after it skips trusted blocks, so
// those are blocks of another kind there. A block that is broken as PEM (cut
// off, bad base64) also counts against the text, since the servers' readers
// stop there too.
X509Cert firstCertificate(std::string_view text) {
    const Bio bio = readOnlyBio(text);
    if (!bio) return nullptr;
    X509Cert first = readLeaf(bio.get());
    if (!first) return nullptr;
    OSSL_LIB_CTX* keyless = nullptr;
    for (;;) {
        PemBlock block;
        if (!block.read(bio.get())) return endOfText() ? std::move(first) : nullptr;
        if (!isCertificateLabel(block.name)) continue;
        if (!keyless && !(keyless = KeylessContext::get())) return nullptr;
        X509* into = X509_new_ex(keyless, nullptr);
        if (!into) return nullptr;
        X509Cert certificate(into);
        const unsigned char* der = block.data;
        // On a failure the reader has freed the object it was given.
        if (!d2i_X509(&into, &der, block.length)) {
            (void)certificate.release();
            return nullptr;
        }
    }
}

// What is wrong with the material, as its message; empty when nothing is.
std::string_view fault(std::string_view key, std::string_view pem) {
    PrivateKey privateKey;
    const KeyText keyText = readKey(key, privateKey);
    if (keyText == KeyText::unreadable) return messages::unreadableKey;
    const X509Cert certificate = firstCertificate(pem);
    if (!certificate) return messages::unreadablePem;
    // The leaf is the one a server presents with the key.
    if (keyText == KeyText::read &&
        X509_check_private_key(certificate.get(), privateKey.get()) != 1) {
        return messages::mismatchedPair;
    }
    return {};
}

}  // namespace

Status checkMaterial(std::string_view key, std::string_view pem) {
    // The queue starts empty, so that what the readers leave is theirs: an
    // allocation that failed in them is no fault of the reply. Their other
    // errors say nothing the messages do not; none is left for later users.
    ERR_clear_error();
    bool memory = false;
    Status result;
    try {
        // Made here, so that the message itself is had within the fence.
        if (const std::string_view message = fault(key, pem); !message.empty()) {
            result = fail(std::string(message));
        }
    } catch (const std::bad_alloc&) {
        memory = true;
    }
    memory = drainedMemoryFailure() || memory;
    if (memory) return fail(std::string(messages::readPrefix) + outOfMemory);
    return result;
}

}  // namespace certpull
