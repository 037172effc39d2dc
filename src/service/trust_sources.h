#pragma once

#include <string>
#include <vector>

namespace certpull {

// Where trusted certificates come from: the first readable file of bundleFiles,
// plus the PEM certificates of every file in directories.
struct TrustSources {
    std::vector<std::string> bundleFiles;
    std::vector<std::string> directories;
};

// The system's usual locations, or SSL_CERT_FILE / SSL_CERT_DIR where set.
TrustSources trustSourcesFromEnvironment();

}  // namespace certpull
