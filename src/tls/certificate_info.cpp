#include "tls/certificate_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

#include "tls/pem.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

// Far above any certificate chain; a file past it is not one, and reading it
// whole would only cost memory.
constexpr std::size_t pemBound = 1024 * 1024;
constexpr const char* pemBoundText = "larger than 1 MiB";

constexpr const char* noCertificate = "no certificate";
constexpr const char* unreadableCertificate = "unreadable certificate";

// The installed file, which may be a link by design (to a store the server
// shares), so it is followed. Non-blocking, so that a FIFO there cannot stall
// the open; only a regular file is read.
Result<std::string> readPemFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail("open " + path + ": " + errnoText(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("stat " + path + ": " + errnoText(errno));
    if (!S_ISREG(info.st_mode)) return fail(path + ": not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > pemBound) {
        return fail(path + ": " + pemBoundText);
    }
    // Room for one byte more than the bound, so that a file grown since the
    // stat is still caught.
    std::string text(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), pemBound) + 1,
                     '\0');
    std::size_t filled = 0;
    while (filled <= pemBound) {
        if (filled == text.size()) text.resize(std::min(text.size() * 2, pemBound + 1));
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got == 0) break;
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            return fail("read " + path + ": " + errnoText(errno));
        }
    }
    if (filled > pemBound) return fail(path + ": " + pemBoundText);
    text.resize(filled);
    return text;
}

// The leaf of pem, or why there is none. The error queue starts and ends
// empty, so that what is judged is this reader's.
Result<X509Cert> leafOf(std::string_view pem) {
    ERR_clear_error();
    X509Cert leaf;
    if (const Bio bio = readOnlyBio(pem)) leaf = readLeaf(bio.get());
    const bool none = endOfText();
    const bool memory = drainedMemoryFailure();
    if (leaf) return leaf;
    if (memory) return fail(outOfMemory);
    return fail(none ? noCertificate : unreadableCertificate);
}

std::string derOf(const X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) throw std::bad_alloc();  // a certificate read from DER encodes again
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate, &out) != length) throw std::bad_alloc();
    return der;
}

}  // namespace

CertificateInfo certificateInfo(const X509* certificate) {
    CertificateInfo info{{}, 0};
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
        throw std::bad_alloc();
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    info.subject.assign(text, static_cast<std::size_t>(std::max(length, 0L)));
    std::tm when{};
    // A validity time that does not parse leaves the epoch; a certificate
    // OpenSSL decoded has one that does.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) == 1) info.notAfter = timegm(&when);
    return info;
}

std::string utcTimeText(std::int64_t unixSeconds) {
    const auto time = static_cast<std::time_t>(unixSeconds);
    std::tm when{};
    char text[32] = {};
    if (!gmtime_r(&time, &when) ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when) == 0) {
        return std::to_string(unixSeconds);
    }
    return text;
}

Result<std::string> leafDer(std::string_view pem) {
    try {
        Result<X509Cert> leaf = leafOf(pem);
        if (!leaf) return fail(std::move(leaf.error()));
        return derOf(leaf->get());
    } catch (const std::bad_alloc&) {
        ERR_clear_error();
        return fail(outOfMemory);
    }
}

Result<CertificateInfo> installedCertificate(const std::string& pemPath) {
    try {
        Result<std::string> text = readPemFile(pemPath);
        if (!text) return fail(std::move(text.error()));
        Result<X509Cert> leaf = leafOf(*text);
        if (!leaf) {
            if (leaf.error() == outOfMemory) return fail(std::move(leaf.error()));
            return fail(pemPath + ": " + leaf.error());
        }
        return certificateInfo(leaf->get());
    } catch (const std::bad_alloc&) {
        ERR_clear_error();
        return fail(outOfMemory);
    }
}

}  // namespace certpull
