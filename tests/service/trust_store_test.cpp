#include "service/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "util/handle.h"

namespace certpull {
namespace {

namespace fs = std::filesystem;

using test::makeFile;

using Key = PrivateKey;
using Cert = X509Cert;

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for cn signed by issuer (itself when issuer is null).
struct Issued {
    Key key;
    Cert cert;
};

Issued issue(const std::string& cn, const Issued* issuer, bool ca, const char* usage = nullptr) {
    static long serial = 1;
    Issued made{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
    X509* cert = made.cert.get();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    addExtension(cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(cert, signer, NID_authority_key_identifier, "keyid");
    if (usage) addExtension(cert, signer, NID_ext_key_usage, usage);
    X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

std::string pem(const Issued& issued) {
    const Handle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), issued.cert.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string hashName(const Issued& issued) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(issued.cert.get()));
    return name;
}

// A bundle file and an anchor directory in the test's tree.
class TrustStoreTest : public test::TempTreeTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TempTreeTest::SetUp());
        bundle_ = fs::path(root_) / "bundle.pem";
        anchors_ = fs::path(root_) / "anchors";
        fs::create_directory(anchors_);
    }

    // The store libssl verifies against once trust is attached to a context,
    // as the transfer attaches it.
    X509_STORE* storeOf(TrustStore& trust) {
        auto& ctx = contexts_.emplace_back(SSL_CTX_new(TLS_client_method()));
        EXPECT_TRUE(trust.attach(ctx.get()));
        return SSL_CTX_get_cert_store(ctx.get());
    }

    // Verifies leaf as libssl would, against a fresh store over the bundle and anchors_.
    bool verify(TrustStore& trust, const Issued& leaf, int* error) {
        X509StoreContext ctx(X509_STORE_CTX_new());
        X509_STORE_CTX_init(ctx.get(), storeOf(trust), leaf.cert.get(), nullptr);
        X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
        if (params_) params_(X509_STORE_CTX_get0_param(ctx.get()));
        const bool verified = trust.verify(ctx.get());
        *error = X509_STORE_CTX_get_error(ctx.get());
        return verified;
    }

    TrustSources sources() const { return {{bundle_.string()}, {anchors_.string()}}; }

    int storeSize(TrustStore& trust) {
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(storeOf(trust)));
    }

    fs::path bundle_, anchors_;
    std::vector<Handle<SSL_CTX, SSL_CTX_free>> contexts_;
    void (*params_)(X509_VERIFY_PARAM*) = nullptr;
};

TEST_F(TrustStoreTest, ReadsOnlyAsMuchAsTheAnswerNeeds) {
    const Issued root = issue("root", nullptr, true);
    const Issued leaf = issue("localhost", &root, false);
    std::vector<Issued> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(issue("other " + std::to_string(i), nullptr, true));
    const auto otherText = pem(others[0]) + pem(others[1]) + pem(others[2]);

    struct Case {
        const char* name;
        bool rootHashed, rootInBundle, rootPlain;
        bool verified;
        int loaded;  // certificates read into the store
    };
    const Case cases[] = {
        {"root under its hash name", true, false, false, true, 1},
        {"root only in the bundle", false, true, false, true, 4},
        {"root only under another name", false, false, true, true, 6},
        {"no root", false, false, false, false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(anchors_);
        fs::create_directory(anchors_);
        makeFile(bundle_, otherText + (c.rootInBundle ? pem(root) : ""));
        makeFile(anchors_ / "others.pem", otherText);
        makeFile(anchors_ / "more.pem",
                 pem(issue("more", nullptr, true)) + pem(issue("x", nullptr, true)));
        if (c.rootHashed) makeFile(anchors_ / hashName(root), pem(root));
        if (c.rootPlain) makeFile(anchors_ / "root.crt", pem(root));

        TrustStore trust(sources());
        int error = 0;
        EXPECT_EQ(verify(trust, leaf, &error), c.verified);
        EXPECT_EQ(error, c.verified ? X509_V_OK : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        EXPECT_EQ(storeSize(trust), c.loaded);
    }
}

// The cheap trial must judge the chain by the same rules as the final verification.
TEST_F(TrustStoreTest, TrialKeepsTheContextsParameters) {
    const Issued root = issue("root", nullptr, true);
    makeFile(bundle_, "");
    makeFile(anchors_ / hashName(root), pem(root));
    struct Case {
        const char* name;
        const char* usage;
        void (*params)(X509_VERIFY_PARAM*);
        int error;
    };
    const Case cases[] = {
        {"as given", "serverAuth", nullptr, X509_V_OK},
        {"wrong purpose", "clientAuth", nullptr, X509_V_ERR_INVALID_PURPOSE},
        {"wrong host", "serverAuth",
         [](X509_VERIFY_PARAM* p) { X509_VERIFY_PARAM_set1_host(p, "elsewhere.test", 0); },
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"expired by then", "serverAuth",
         [](X509_VERIFY_PARAM* p) { X509_VERIFY_PARAM_set_time(p, time(nullptr) + 7 * 86400); },
         X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Issued leaf = issue("localhost", &root, false, c.usage);
        params_ = c.params;
        TrustStore trust(sources());
        int error = 0;
        EXPECT_EQ(verify(trust, leaf, &error), c.error == X509_V_OK);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(TrustStoreTest, LaterVerificationsUseWhatWasRead) {
    const Issued root = issue("root", nullptr, true);
    const Issued other = issue("other", nullptr, true);
    makeFile(bundle_, pem(other));
    makeFile(anchors_ / "root.crt", pem(root));
    TrustStore trust(sources());
    int error = 0;
    EXPECT_TRUE(verify(trust, issue("a", &root, false), &error));
    EXPECT_TRUE(verify(trust, issue("b", &other, false), &error));
    const Issued stranger = issue("stranger", nullptr, true);
    EXPECT_FALSE(verify(trust, issue("c", &stranger, false), &error));
    EXPECT_EQ(error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

}  // namespace
}  // namespace certpull
