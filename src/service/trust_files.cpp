/*
 * Loads PEM certificates from files and directories into an X509_STORE. readRegularFile reads the
 * bytes of a regular file, and addPemCertificates walks that text block by block, adding the
 * blocks labelled as certificates. addCertificateFile joins the two steps, and addDirectory
 * applies it to each entry of a directory in sorted name order. isListable tells whether a
 * directory can be opened for listing, which is the step addDirectory needs first.
 */
#include "service/trust_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "service/openssl_handles.h"
#include "util/unique_fd.h"

namespace certpull {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// One block as PEM_read_bio hands it over.
struct PemBlock {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;

    PemBlock() = default;
    // Copying is deleted so that each buffer from PEM_read_bio is freed exactly once, by the
    // destructor.
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
};

// The labels OpenSSL's own certificate reader accepts.
bool isCertificateLabel(const char* name) {
    return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0;
}

void addBlock(X509_STORE* store, const PemBlock& block) {
    if (!isCertificateLabel(block.name)) return;
    const unsigned char* der = block.data;
    // When the DER bytes do not parse, cert is null and the block is skipped without error.
    X509Cert cert(d2i_X509(nullptr, &der, block.length));
    if (cert) X509_STORE_add_cert(store, cert.get());  // a duplicate is no error
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path) {
    // Non-blocking, so that a FIFO among the certificates cannot stall the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    // A directory, FIFO or device opens but fails the S_ISREG check, so it yields nullopt.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of counted as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        content.append(buffer, static_cast<size_t>(got));
    }
}

void addPemCertificates(X509_STORE* store, std::string_view text) {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return;
    // The mark lets the errors of failed reads, including the one at the end of the text, be
    // dropped afterwards.
    ERR_set_mark();
    for (;;) {
        const auto before = BIO_ctrl_pending(bio.get());
        PemBlock block;
        if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) == 1) {
            addBlock(store, block);
            continue;
        }
        // A broken block is passed over; the reader stops only where no text is left.
        const auto after = BIO_ctrl_pending(bio.get());
        // With 500 bytes pending before a failed read and 300 after, the broken block was consumed
        // and reading goes on. An unchanged count means nothing was consumed, and stopping there
        // prevents an endless loop.
        if (after == 0 || after == before) break;
    }
    ERR_pop_to_mark();
}

bool addCertificateFile(X509_STORE* store, const std::string& path) {
    const auto text = readRegularFile(path);
    if (!text) return false;
    addPemCertificates(store, *text);
    return true;
}

bool addDirectory(X509_STORE* store, const std::string& directory) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
    if (!dir) return false;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Sorting fixes the order in which certificates are added, whatever order readdir returns.
    // Entries that cannot be read are skipped, and true is still returned.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) addCertificateFile(store, directory + "/" + name);
    return true;
}

bool isListable(const std::string& directory) {
    return std::unique_ptr<DIR, DirCloser>(opendir(directory.c_str())) != nullptr;
}

}  // namespace certpull
