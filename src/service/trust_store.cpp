#include "service/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tls/pem.h"
#include "util/handle.h"
#include "util/result.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

using Directory = Handle<DIR, closedir>;

// The first source that could not be read for want of descriptors or memory.
// Unlike a missing or unreadable file, that says nothing of what the store
// holds, so a failed verification reports it instead of its own verdict.
using ResourceFault = std::optional<std::string>;

bool isResourceError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

void noteFailure(ResourceFault& fault, int error, const char* operation, const std::string& path) {
    if (fault || !isResourceError(error)) return;
    fault = std::string(operation) + " " + path + ": " + errnoText(error);
}

void addBlock(X509_STORE* store, const PemBlock& block) {
    if (!isCertificateLabel(block.name)) return;
    const unsigned char* der = block.data;
    X509Cert cert(d2i_X509(nullptr, &der, block.length));
    if (cert) X509_STORE_add_cert(store, cert.get());  // a duplicate is no error
}

std::optional<std::string> readRegularFile(const std::string& path, ResourceFault& fault) {
    // Non-blocking, so that a FIFO among the certificates cannot stall the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        noteFailure(fault, errno, "open", path);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            noteFailure(fault, errno, "read", path);
            return std::nullopt;
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<size_t>(got));
    }
}

void addPemCertificates(X509_STORE* store, std::string_view text) {
    Bio bio = readOnlyBio(text);
    if (!bio) return;
    ERR_set_mark();
    for (;;) {
        const auto before = BIO_ctrl_pending(bio.get());
        PemBlock block;
        if (block.read(bio.get())) {
            addBlock(store, block);
            continue;
        }
        // A broken block is passed over; the reader stops only where no text is left.
        const auto after = BIO_ctrl_pending(bio.get());
        if (after == 0 || after == before) break;
    }
    ERR_pop_to_mark();
}

bool addCertificateFile(X509_STORE* store, const std::string& path, ResourceFault& fault) {
    const auto text = readRegularFile(path, fault);
    if (!text) return false;
    addPemCertificates(store, *text);
    return true;
}

Directory openDirectory(const std::string& directory, ResourceFault& fault) {
    Directory dir(opendir(directory.c_str()));
    if (!dir) noteFailure(fault, errno, "open", directory);
    return dir;
}

bool addDirectory(X509_STORE* store, const std::string& directory, ResourceFault& fault) {
    const auto dir = openDirectory(directory, fault);
    if (!dir) return false;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) addCertificateFile(store, directory + "/" + name, fault);
    return true;
}

struct HashedNames {
    std::vector<std::string> directories;
    std::set<unsigned long> searched;
    ResourceFault* fault = nullptr;  // the store's, which outlives every lookup
};

HashedNames* namesOf(X509_LOOKUP* lookup) {
    return static_cast<HashedNames*>(X509_LOOKUP_get_method_data(lookup));
}

void freeNames(X509_LOOKUP* lookup) {
    delete namesOf(lookup);
}

std::string hashedName(unsigned long hash, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%d", hash, index);
    return name;
}

void loadHash(X509_STORE* store, const HashedNames& names, unsigned long hash) {
    for (const auto& directory : names.directories) {
        for (int index = 0;; ++index) {
            const std::string path = directory + "/" + hashedName(hash, index);
            if (!addCertificateFile(store, path, *names.fault)) break;
        }
    }
}

// Hands over one certificate of store with this subject. The caller takes its own
// reference, so the one that X509_OBJECT_set1_X509 adds is given back.
int takeMatch(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found) {
    if (!X509_STORE_lock(store)) return 0;
    int matched = 0;
    if (X509_OBJECT* object =
            X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name)) {
        X509* cert = X509_OBJECT_get0_X509(object);
        if (X509_OBJECT_set1_X509(found, cert)) {
            X509_free(cert);
            matched = 1;
        }
    }
    X509_STORE_unlock(store);
    return matched;
}

// OpenSSL asks only after the certificates already in the store had no match.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
              X509_OBJECT* found) {
    HashedNames* names = namesOf(lookup);
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || !names || !store) return 0;
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    // OpenSSL calls this from inside a handshake: nothing may be thrown through it.
    try {
        if (!ok || !names->searched.insert(hash).second) return 0;
        loadHash(store, *names, hash);
    } catch (const std::bad_alloc&) {
        if (!*names->fault) *names->fault = outOfMemory;
        return 0;
    }
    return takeMatch(store, name, found);
}

// Lives as long as the process: every store using it may be freed at any time before.
X509_LOOKUP_METHOD* hashedNameMethod() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* created = X509_LOOKUP_meth_new("hashed names");
        if (created && (!X509_LOOKUP_meth_set_get_by_subject(created, bySubject) ||
                        !X509_LOOKUP_meth_set_free(created, freeNames))) {
            X509_LOOKUP_meth_free(created);
            return static_cast<X509_LOOKUP_METHOD*>(nullptr);
        }
        return created;
    }();
    return method;
}

Status addHashedNameLookup(X509_STORE* store, const std::vector<std::string>& directories,
                           ResourceFault& fault) {
    auto names = std::make_unique<HashedNames>();
    names->fault = &fault;
    // Only what the full set would list: a directory that cannot be listed adds nothing
    // there, even where its files could be opened by name.
    for (const auto& directory : directories) {
        if (openDirectory(directory, fault)) names->directories.push_back(directory);
    }
    X509_LOOKUP_METHOD* method = hashedNameMethod();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
    if (!lookup || !X509_LOOKUP_set_method_data(lookup, names.get())) {
        return fail("cannot set up the trust store's lookup");
    }
    names.release();  // freed with the lookup
    return {};
}

const char* const systemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
const char* const systemDirectories[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/system/etc/security/cacerts",
};

}  // namespace

TrustSources trustSourcesFromEnvironment() {
    TrustSources sources;
    if (const auto file = environmentText("SSL_CERT_FILE"); !file.empty()) {
        sources.bundleFiles = {file};
    } else {
        sources.bundleFiles.assign(std::begin(systemBundles), std::end(systemBundles));
    }
    if (const auto dirs = environmentText("SSL_CERT_DIR"); !dirs.empty()) {
        for (std::string_view directory : splitKeepingEmpty(dirs, ":")) {
            sources.directories.emplace_back(directory);
        }
    } else {
        sources.directories.assign(std::begin(systemDirectories), std::end(systemDirectories));
    }
    return sources;
}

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

bool TrustStore::prepare() {
    if (store_) return prepared_;
    store_.reset(X509_STORE_new());
    if (!store_) {
        fault_ = outOfMemory;
        return false;
    }
    try {
        prepared_ = addHashedNameLookup(store_.get(), sources_.directories, fault_).has_value();
    } catch (const std::bad_alloc&) {
        fault_ = outOfMemory;
    }
    return prepared_;
}

Status TrustStore::attach(SSL_CTX* ctx) {
    if (!prepare() || !X509_STORE_up_ref(store_.get())) {
        return fail(fault_ ? *fault_ : "cannot set up the trust store");
    }
    SSL_CTX_set_cert_store(ctx, store_.get());
    SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, this);
    return {};
}

// Reads the next source into the store; false when it added nothing.
bool TrustStore::advance() {
    const int before = storeSize(store_.get());
    if (reach_ == Reach::hashedNames) {
        for (const auto& file : sources_.bundleFiles) {
            if (addCertificateFile(store_.get(), file, fault_)) break;
        }
        reach_ = Reach::bundle;
    } else {
        for (const auto& directory : sources_.directories) {
            addDirectory(store_.get(), directory, fault_);
        }
        reach_ = Reach::everything;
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
    try {
        for (bool grown = true; !trusted && reach_ != Reach::everything;) {
            if (grown) trusted = verifiesWithLoaded(ctx);
            if (!trusted) grown = advance();
        }
    } catch (const std::bad_alloc&) {
        // Called from inside a handshake: nothing may be thrown through OpenSSL.
        if (!fault_) fault_ = outOfMemory;
        ERR_pop_to_mark();
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
        return false;
    }
    ERR_pop_to_mark();
    return trusted || X509_verify_cert(ctx) == 1;
}

}  // namespace certpull
