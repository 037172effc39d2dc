#pragma once

#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace certpull {

// Lets store find a certificate by its subject in the files of directories that
// are named after the subject's hash ("<hash>.0", "<hash>.1", ...), read the way
// the full trust set reads every file there, so it finds only what that set holds.
// Each hash is looked up once; what is found stays in store.
Status addHashedNameLookup(X509_STORE* store, const std::vector<std::string>& directories);

}  // namespace certpull
