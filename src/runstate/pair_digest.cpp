/*
 * Computes a SHA-256 over the texts of a key file and a certificate file, each text preceded by
 * its length as eight little-endian bytes, and converts the digest to and from hex. Both of and
 * ofCombined feed digest, which treats its first three pieces as one file and its fourth as the
 * second. A combined file therefore hashes the same as of(combined, "").
 */
#include "runstate/pair_digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/handle.h"
#include "util/text.h"

namespace certpull {
namespace {

// Each file's length before its bytes, so that no split of the same bytes
// between the files gives the same digest.
bool hashFile(EVP_MD_CTX* context, std::string_view first, std::string_view second,
              std::string_view third) {
    // The three pieces together are one file's text, so that file's length is their sum.
    const std::uint64_t length = first.size() + second.size() + third.size();
    std::array<unsigned char, 8> prefix{};
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The length is written little-endian: a length of 300 (0x12c) gives the bytes 2c 01
        // followed by six zero bytes.
        prefix[i] = static_cast<unsigned char>(length >> (8 * i));
    }
    return EVP_DigestUpdate(context, prefix.data(), prefix.size()) == 1 &&
           EVP_DigestUpdate(context, first.data(), first.size()) == 1 &&
           EVP_DigestUpdate(context, second.data(), second.size()) == 1 &&
           EVP_DigestUpdate(context, third.data(), third.size()) == 1;
}

std::optional<PairDigest> digest(std::string_view key, std::string_view separator,
                                 std::string_view pem, std::string_view pemFile) {
    const Handle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    PairDigest::Bytes bytes{};
    unsigned int length = 0;
    // Any failed step gives no digest, and so does a result that is not exactly 32 bytes long.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        !hashFile(context.get(), key, separator, pem) ||
        !hashFile(context.get(), pemFile, "", "") ||
        EVP_DigestFinal_ex(context.get(), bytes.data(), &length) != 1 || length != bytes.size()) {
        return std::nullopt;
    }
    return PairDigest(bytes);
}

}  // namespace

std::optional<PairDigest> PairDigest::of(std::string_view keyFile, std::string_view pemFile) {
    return digest(keyFile, "", "", pemFile);
}

std::optional<PairDigest> PairDigest::ofCombined(std::string_view key, std::string_view separator,
                                                 std::string_view pem) {
    return digest(key, separator, pem, "");
}

std::string PairDigest::hex() const {
    std::string text;
    text.reserve(2 * size);
    for (const unsigned char byte : bytes_) appendHex(text, byte);
    return text;
}

std::optional<PairDigest> PairDigest::fromHex(std::string_view text) {
    // Only the 64 digits that hex writes are accepted. The digit lambda takes no upper case, so
    // "3F" is refused, while "3f" gives the byte 63 (3*16+15).
    if (text.size() != 2 * size) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Bytes bytes{};
    for (std::size_t i = 0; i < size; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return PairDigest(bytes);
}

}  // namespace certpull
