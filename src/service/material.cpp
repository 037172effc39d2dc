#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "service/openssl_handles.h"
#include "service/response.h"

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

// The decoder for an unencrypted PKCS#8 block, the form services hand out:
// told the structure and the key type, OpenSSL builds a chain of one decoder
// instead of trying every one it has, which costs several times more.
PrivateKey decodePkcs8(const PemBlock& block) {
    const unsigned char* der = block.data;
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                          OpensslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>
        info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, block.length));
    const ASN1_OBJECT* algorithm = nullptr;
    if (!info || PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1) {
        return nullptr;
    }
    char type[80];
    if (OBJ_obj2txt(type, sizeof type, algorithm, 1) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    const std::unique_ptr<OSSL_DECODER_CTX, OpensslDeleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>
        decoder(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "PrivateKeyInfo", type, EVP_PKEY_KEYPAIR,
                                              nullptr, nullptr));
    der = block.data;
    auto left = static_cast<std::size_t>(block.length);
    if (!decoder || OSSL_DECODER_from_data(decoder.get(), &der, &left) != 1) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return PrivateKey(key);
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

// Whether the reader stopped because no block was left, not at a broken one.
bool endOfText() {
    const unsigned long error = ERR_peek_last_error();
    return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

// The first certificate of text, when text holds at least one certificate
// block and every certificate block in it reads as X.509; null otherwise.
// A block that is broken as PEM (cut off, bad base64) also counts against it,
// since the servers' readers stop there too.
X509Cert firstCertificate(std::string_view text) {
    const Bio bio = readOnlyBio(text);
    if (!bio) return nullptr;
    X509Cert first;
    for (;;) {
        PemBlock block;
        if (!block.read(bio.get())) return endOfText() ? std::move(first) : nullptr;
        if (!isCertificateLabel(block.name)) continue;
        const unsigned char* der = block.data;
        X509Cert certificate(d2i_X509(nullptr, &der, block.length));
        if (!certificate) return nullptr;
        if (!first) first = std::move(certificate);
    }
}

Status check(std::string_view key, std::string_view pem) {
    PrivateKey privateKey;
    const KeyText keyText = readKey(key, privateKey);
    if (keyText == KeyText::unreadable) return fail("接口返回的私钥无法解析");
    const X509Cert certificate = firstCertificate(pem);
    if (!certificate) return fail("接口返回的证书无法解析");
    // The first certificate is the one a server presents with the key.
    if (keyText == KeyText::read &&
        X509_check_private_key(certificate.get(), privateKey.get()) != 1) {
        return fail("接口返回的私钥与证书不匹配");
    }
    return {};
}

}  // namespace

Status checkMaterial(std::string_view key, std::string_view pem) {
    // The readers' errors say nothing the messages do not; none is left for
    // later users of the queue.
    ERR_set_mark();
    Status result = check(key, pem);
    ERR_pop_to_mark();
    return result;
}

}  // namespace certpull
