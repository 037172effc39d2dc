/*
 * Builds TrustSources from the environment. A non-empty SSL_CERT_FILE replaces the bundle list
 * with that one file. A non-empty SSL_CERT_DIR, split at colons, replaces the directory list.
 * Either variable left unset or empty falls back to the fixed system locations.
 */
#include "service/trust_sources.h"

#include <cstdlib>
#include <iterator>
#include <string_view>

namespace certpull {
namespace {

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

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable reads as empty, so it is handled like one set to nothing.
    return value ? value : "";
}

// Empty parts are kept: "a::b" gives "a", "", "b", and a trailing colon adds a final empty part.
std::vector<std::string> splitColons(std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find(':', start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

TrustSources trustSourcesFromEnvironment() {
    TrustSources sources;
    if (const auto file = environment("SSL_CERT_FILE"); !file.empty()) {
        sources.bundleFiles = {file};
    } else {
        sources.bundleFiles.assign(std::begin(systemBundles), std::end(systemBundles));
    }
    if (const auto dirs = environment("SSL_CERT_DIR"); !dirs.empty()) {
        sources.directories = splitColons(dirs);
    } else {
        sources.directories.assign(std::begin(systemDirectories), std::end(systemDirectories));
    }
    return sources;
}

}  // namespace certpull
