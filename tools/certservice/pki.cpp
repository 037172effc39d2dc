/*
 * Creates EC P-256 keys and version 3 certificates with OpenSSL, and turns keys and certificates
 * into PEM text or reads them from PEM files. makeCertificate sets the serial, validity, public
 * key and subject, then the issuer and the extensions for a CA or a TLS server leaf. It signs
 * last, since any change after signing would void the signature. Most failures carry OpenSSL's
 * queued error text.
 */
#include "pki.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <utility>
#include <vector>

namespace certpull::certservice {
namespace {

// Tolerates small clock differences between this service and its clients.
constexpr long kBackdateSeconds = 300;

Result<Asn1Integer> randomSerial() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), bytes.size()) != 1) return fail("serial: " + opensslError());
    bytes[0] = (bytes[0] & 0x7f) | 0x40;  // positive and never zero, always 16 bytes
    BigNum number(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
    if (!number) return fail("serial: " + opensslError());
    Asn1Integer serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    if (!serial) return fail("serial: " + opensslError());
    return serial;
}

std::vector<std::pair<int, std::string>> extensionsFor(const CertProfile& profile) {
    if (profile.authority) {
        // A CA profile gets neither a subjectAltName nor extended key usage, even when the profile
        // sets one.
        return {{NID_basic_constraints, "critical,CA:TRUE"},
                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}};
    }
    std::vector<std::pair<int, std::string>> list = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"}};
    if (!profile.subjectAltName.empty())
        list.emplace_back(NID_subject_alt_name, profile.subjectAltName);
    return list;
}

Status addExtensions(X509* cert, X509* issuer, const CertProfile& profile) {
    X509V3_CTX context;
    // Without a configuration database, extension values must be literal settings.
    X509V3_set_ctx_nodb(&context);
    // The subject key identifier "hash" reads the public key from cert, and keyid:always reads
    // issuer, so both must be set before this runs, as makeCertificate does.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensionsFor(profile)) {
        Extension extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
        if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
            return fail(std::string(OBJ_nid2sn(nid)) + " " + value + ": " + opensslError());
    }
    return {};
}

Status setSubject(X509* cert, const std::string& commonName) {
    X509_NAME* name = X509_get_subject_name(cert);
    auto bytes = reinterpret_cast<const unsigned char*>(commonName.c_str());
    // A length of -1 takes the string up to its NUL, and location -1 appends the entry.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes, -1, -1, 0) != 1)
        return fail("common name: " + opensslError());
    return {};
}

Result<std::string> bioText(BIO* bio) {
    char* data = nullptr;
    // Memory BIO data has no terminating NUL, so the text is copied by the returned length.
    long size = BIO_get_mem_data(bio, &data);
    if (size < 0) return fail("pem: " + opensslError());
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<Key> newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) return fail("key generation: " + opensslError());
    return key;
}

Result<Cert> makeCertificate(const CertProfile& profile, EVP_PKEY* subjectKey, Signer signer) {
    Cert cert(X509_new());
    if (!cert) return fail("certificate: " + opensslError());
    auto serial = randomSerial();
    if (!serial) return fail(serial.error());
    // notBefore goes kBackdateSeconds into the past and notAfter is now plus profile.days, so a
    // 90-day leaf is valid for 90 days and five minutes.
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(cert.get(), serial->get()) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), profile.days, 0, nullptr) ||
        X509_set_pubkey(cert.get(), subjectKey) != 1)
        return fail("certificate: " + opensslError());
    if (auto set = setSubject(cert.get(), profile.commonName); !set) return fail(set.error());

    // A null signer certificate makes the new certificate its own issuer, so its issuer name
    // equals its subject.
    X509* issuer = signer.cert ? signer.cert : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1)
        return fail("issuer: " + opensslError());
    if (auto added = addExtensions(cert.get(), issuer, profile); !added) return fail(added.error());
    // X509_sign returns the signature length, so zero or below is a failure; signer.key must not
    // be null, which createPair ensures.
    if (X509_sign(cert.get(), signer.key, EVP_sha256()) <= 0)
        return fail("signing: " + opensslError());
    return cert;
}

Result<std::string> pemOf(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail("pem: " + opensslError());
    return bioText(bio.get());
}

Result<std::string> privatePemOf(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail("pem: " + opensslError());
    return bioText(bio.get());
}

Result<Cert> readCertificate(const std::string& path) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    // A file that cannot be opened leaves bio null and takes the same error path.
    Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return fail("read " + path + ": " + opensslError());
    return cert;
}

Result<Key> readKey(const std::string& path) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return fail("read " + path + ": " + opensslError());
    return key;
}

std::string expireTime(const X509* cert) {
    std::tm tm{};
    // Returns an empty string when the time cannot be converted; the fields are in UTC.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return "";
    char text[32];
    // A four-digit year gives 19 characters plus the NUL, well within 32.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace certpull::certservice
