#include "service/trust_store.h"

#include <openssl/err.h>

#include "service/trust_files.h"
#include "service/trust_lookup.h"

namespace certpull {
namespace {

int storeSize(X509_STORE* store) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

// Gives trial exactly the parameters libssl gave ctx (purpose, depth, flags, time,
// host names), so that the trial is no more lenient than the final verification.
bool copyParameters(X509_STORE_CTX* trial, X509_STORE_CTX* ctx) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(trial);
    return X509_VERIFY_PARAM_set_inh_flags(param,
                                           X509_VP_FLAG_OVERWRITE | X509_VP_FLAG_RESET_FLAGS) &&
           X509_VERIFY_PARAM_inherit(param, X509_STORE_CTX_get0_param(ctx));
}

int verifyCallback(X509_STORE_CTX* ctx, void* trust) {
    return static_cast<TrustStore*>(trust)->verify(ctx) ? 1 : 0;
}

}  // namespace

TrustStore::TrustStore(TrustSources sources) : sources_(std::move(sources)) {}

X509_STORE* TrustStore::store() {
    prepare();
    return store_.get();
}

bool TrustStore::prepare() {
    if (store_) return prepared_;
    store_.reset(X509_STORE_new());
    prepared_ = store_ && addHashedNameLookup(store_.get(), sources_.directories).has_value();
    return prepared_;
}

Status TrustStore::attach(SSL_CTX* ctx) {
    if (!prepare() || !X509_STORE_up_ref(store_.get()))
        return fail("cannot set up the trust store");
    SSL_CTX_set_cert_store(ctx, store_.get());
    SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, this);
    return {};
}

// Reads the next source into the store; false when it added nothing.
bool TrustStore::advance() {
    const int before = storeSize(store_.get());
    if (stage_ == Stage::hashedNames) {
        for (const auto& file : sources_.bundleFiles) {
            if (addCertificateFile(store_.get(), file)) break;
        }
        stage_ = Stage::bundle;
    } else {
        for (const auto& directory : sources_.directories) addDirectory(store_.get(), directory);
        stage_ = Stage::everything;
    }
    return storeSize(store_.get()) != before;
}

// Verifies a copy of ctx against what the store holds now; on success ctx takes
// the verified chain, as if it had been verified itself.
bool TrustStore::verifiesWithLoaded(X509_STORE_CTX* ctx) {
    X509StoreContext trial(X509_STORE_CTX_new());
    if (!trial ||
        !X509_STORE_CTX_init(trial.get(), store_.get(), X509_STORE_CTX_get0_cert(ctx),
                             X509_STORE_CTX_get0_untrusted(ctx)) ||
        !copyParameters(trial.get(), ctx) || X509_verify_cert(trial.get()) != 1) {
        return false;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(trial.get());
    if (!chain) return false;
    X509_STORE_CTX_set0_verified_chain(ctx, chain);
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return true;
}

bool TrustStore::verify(X509_STORE_CTX* ctx) {
    if (!prepare() || X509_STORE_CTX_get0_store(ctx) != store_.get()) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return false;
    }
    // The trials leave no trace in the error queue: a failure is told by the final run.
    ERR_set_mark();
    bool trusted = false;
    for (bool grown = true; !trusted && stage_ != Stage::everything;) {
        if (grown) trusted = verifiesWithLoaded(ctx);
        if (!trusted) grown = advance();
    }
    ERR_pop_to_mark();
    return trusted || X509_verify_cert(ctx) == 1;
}

}  // namespace certpull
