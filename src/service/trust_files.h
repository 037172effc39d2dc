#pragma once

#include <openssl/x509_vfy.h>

#include <optional>
#include <string>
#include <string_view>

namespace certpull {

// The content of a regular file (through links); nullopt when it cannot be read.
std::optional<std::string> readRegularFile(const std::string& path);

// Adds every PEM certificate of text to store; other blocks and broken ones are skipped.
void addPemCertificates(X509_STORE* store, std::string_view text);

// Adds the PEM certificates of the file at path; false when it cannot be read.
bool addCertificateFile(X509_STORE* store, const std::string& path);

// Adds the PEM certificates of every file in directory; false when it cannot be listed.
bool addDirectory(X509_STORE* store, const std::string& directory);

// Whether addDirectory would list directory.
bool isListable(const std::string& directory);

}  // namespace certpull
