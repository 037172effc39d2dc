#include "service/trust_lookup.h"

#include <cstdio>
#include <memory>
#include <set>

#include "service/trust_files.h"

namespace certpull {
namespace {

struct HashedNames {
    std::vector<std::string> directories;
    std::set<unsigned long> searched;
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
            if (!addCertificateFile(store, directory + "/" + hashedName(hash, index))) break;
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
    if (!ok || !names->searched.insert(hash).second) return 0;
    loadHash(store, *names, hash);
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

}  // namespace

Status addHashedNameLookup(X509_STORE* store, const std::vector<std::string>& directories) {
    auto names = std::make_unique<HashedNames>();
    // Only what the full set would list: a directory that cannot be listed adds nothing
    // there, even where its files could be opened by name.
    for (const auto& directory : directories) {
        if (isListable(directory)) names->directories.push_back(directory);
    }
    X509_LOOKUP_METHOD* method = hashedNameMethod();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
    if (!lookup || !X509_LOOKUP_set_method_data(lookup, names.get())) {
        return fail("cannot set up the trust store's lookup");
    }
    names.release();  // freed with the lookup
    return {};
}

}  // namespace certpull
