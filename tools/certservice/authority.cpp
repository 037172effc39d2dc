/*
 * Keeps a local CA and the service's own TLS certificate as PEM files in a state directory, and
 * signs fresh leaf certificates with that CA. Authority::open creates the directory and loads or
 * creates the CA pair. It then loads the server pair, or replaces it when it fails against that
 * CA, and keeps the keys, the certificates and the CA's PEM text. issue reads only the CA members
 * and never touches the disk.
 */
#include "authority.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "pki.h"
#include "util/unique_fd.h"

namespace certpull::certservice {
namespace {

namespace fs = std::filesystem;

// Validity in days for the CA, the service's own certificate and each issued leaf.
constexpr int kCaDays = 3650;
constexpr int kServerDays = 825;
constexpr int kLeafDays = 90;

struct Pair {
    Key key;
    Cert cert;
};

// Reads errno, so call it right after the failing system call.
std::string systemError(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Writes through a temporary file and a rename, so a later start never finds half a file.
Status writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    fs::path temporary = path;
    temporary += ".tmp";
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (!fd) return fail(systemError("open", temporary));
        std::size_t done = 0;
        // write may take fewer bytes than asked, so this loops until all are written and retries
        // calls cut short by a signal.
        while (done < text.size()) {
            ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(systemError("write", temporary));
            done += static_cast<std::size_t>(n);
        }
    }
    // The descriptor closes at the end of the block above, and the temporary sits beside the
    // target, so the rename swaps it in one step.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(systemError("rename", path));
    return {};
}

// Both PEM texts are built before either file is written, so an encoding failure leaves the
// directory as it was.
Status savePair(const fs::path& dir, const std::string& name, const Pair& pair) {
    auto keyPem = privatePemOf(pair.key.get());
    if (!keyPem) return fail(keyPem.error());
    auto certPem = pemOf(pair.cert.get());
    if (!certPem) return fail(certPem.error());
    if (auto saved = writeFile(dir / (name + ".key"), *keyPem, 0600); !saved) return saved;
    return writeFile(dir / (name + ".pem"), *certPem, 0644);
}

bool pairExists(const fs::path& dir, const std::string& name) {
    std::error_code ignored;
    return fs::exists(dir / (name + ".key"), ignored) && fs::exists(dir / (name + ".pem"), ignored);
}

Result<Pair> loadPair(const fs::path& dir, const std::string& name) {
    auto key = readKey(dir / (name + ".key"));
    if (!key) return fail(key.error());
    auto cert = readCertificate(dir / (name + ".pem"));
    if (!cert) return fail(cert.error());
    if (X509_check_private_key(cert->get(), key->get()) != 1)
        return fail(name + ".key does not match " + name + ".pem in " + dir.string());
    return Pair{std::move(*key), std::move(*cert)};
}

Result<Pair> createPair(const CertProfile& profile, Signer signer) {
    auto key = newKey();
    if (!key) return fail(key.error());
    // An empty signer means self-signed: the new key signs its own certificate.
    if (!signer.key) signer.key = key->get();
    auto cert = makeCertificate(profile, key->get(), signer);
    if (!cert) return fail(cert.error());
    return Pair{std::move(*key), std::move(*cert)};
}

Result<Pair> openCa(const fs::path& dir) {
    // If only one of the two files exists, a new CA replaces both, and openServer then rejects the
    // server pair signed by the old one.
    if (pairExists(dir, "ca")) return loadPair(dir, "ca");
    auto ca = createPair({"certservice local CA", "", true, kCaDays}, {});
    if (!ca) return ca;
    if (auto saved = savePair(dir, "ca", *ca); !saved) return fail(saved.error());
    return ca;
}

bool usable(const Pair& server, const Pair& ca) {
    // True only when the CA key verifies the signature and the end of validity is still ahead.
    return X509_verify(server.cert.get(), ca.key.get()) == 1 &&
           X509_cmp_current_time(X509_get0_notAfter(server.cert.get())) > 0;
}

Result<Pair> openServer(const fs::path& dir, const Pair& ca) {
    if (pairExists(dir, "server")) {
        auto server = loadPair(dir, "server");
        // An unreadable or mismatched pair is returned as an error, not replaced; only a readable
        // but unusable one falls through to a new pair.
        if (!server || usable(*server, ca)) return server;
    }
    auto server = createPair({"localhost", "IP:127.0.0.1,DNS:localhost", false, kServerDays},
                             {ca.cert.get(), ca.key.get()});
    if (!server) return server;
    if (auto saved = savePair(dir, "server", *server); !saved) return fail(saved.error());
    return server;
}

}  // namespace

Result<Authority> Authority::open(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return fail("create " + dir.string() + ": " + error.message());
    auto ca = openCa(dir);
    if (!ca) return fail(ca.error());
    auto server = openServer(dir, *ca);
    if (!server) return fail(server.error());
    auto caPem = pemOf(ca->cert.get());
    if (!caPem) return fail(caPem.error());

    Authority authority;
    authority.caKey_ = std::move(ca->key);
    authority.caCert_ = std::move(ca->cert);
    authority.caPem_ = std::move(*caPem);
    authority.serverKey_ = std::move(server->key);
    authority.serverCert_ = std::move(server->cert);
    return authority;
}

Result<Issued> Authority::issue(const std::string& domain) const {
    auto leaf =
        createPair({domain, "DNS:" + domain, false, kLeafDays}, {caCert_.get(), caKey_.get()});
    if (!leaf) return fail(leaf.error());
    auto key = privatePemOf(leaf->key.get());
    if (!key) return fail(key.error());
    auto pem = pemOf(leaf->cert.get());
    if (!pem) return fail(pem.error());
    return Issued{std::move(*key), *pem + caPem_, expireTime(leaf->cert.get())};
}

}  // namespace certpull::certservice
