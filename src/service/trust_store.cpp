#include "service/trust_store.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include "util/unique_fd.h"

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

std::string nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> splitColons(std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find(':', start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The content of a regular file (through links); nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        content.append(buffer, static_cast<size_t>(got));
    }
}

// Adds every PEM certificate of text; other blocks and broken ones are skipped.
void addPemCertificates(X509_STORE* store, const std::string& text) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) return;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a duplicate is no error
        X509_free(cert);
    }
    ERR_clear_error();
}

void addDirectory(X509_STORE* store, const std::string& directory) {
    struct DirCloser {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (auto text = readFile(directory + "/" + name)) addPemCertificates(store, *text);
    }
}

}  // namespace

TrustSources trustSourcesFromEnvironment() {
    TrustSources sources;
    if (const auto file = nonEmptyEnv("SSL_CERT_FILE"); !file.empty()) {
        sources.bundleFiles = {file};
    } else {
        sources.bundleFiles.assign(std::begin(systemBundles), std::end(systemBundles));
    }
    if (const auto dirs = nonEmptyEnv("SSL_CERT_DIR"); !dirs.empty()) {
        sources.directories = splitColons(dirs);
    } else {
        sources.directories.assign(std::begin(systemDirectories), std::end(systemDirectories));
    }
    return sources;
}

X509_STORE* TrustStore::store() {
    if (store_) return store_.get();
    store_.reset(X509_STORE_new());
    if (!store_) return nullptr;
    for (const auto& file : sources_.bundleFiles) {
        if (auto text = readFile(file)) {
            addPemCertificates(store_.get(), *text);
            break;
        }
    }
    for (const auto& directory : sources_.directories) addDirectory(store_.get(), directory);
    return store_.get();
}

void TrustStore::attach(SSL_CTX* ctx) {
    X509_STORE* loaded = store();
    if (!loaded) return;
    X509_STORE_up_ref(loaded);
    SSL_CTX_set_cert_store(ctx, loaded);
}

}  // namespace certpull
