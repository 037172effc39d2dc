#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace certpull {

// The SHA-256 that names one installed pair: of the bytes of the key's file
// and then the certificate's, each length first, as the targets hold them
// (one combined file counts as a key file with an empty certificate file).
// A state records it for the pair whose run succeeded; a pair installed,
// read back or compared gives the same value for the same bytes.
class PairDigest {
  public:
    static constexpr std::size_t size = 32;
    using Bytes = std::array<unsigned char, size>;

    // keyFile and pemFile are the texts of the two files, or the one file
    // and "" for a combined one. Empty when the digest cannot be made
    // (memory), which matches nothing.
    static std::optional<PairDigest> of(std::string_view keyFile, std::string_view pemFile);
    static std::optional<PairDigest> ofCombined(std::string_view key, std::string_view separator,
                                                std::string_view pem);

    // 64 lower-case hex digits, and back; anything else reads as nothing.
    std::string hex() const;
    static std::optional<PairDigest> fromHex(std::string_view text);

    bool operator==(const PairDigest&) const = default;

    explicit PairDigest(const Bytes& bytes) : bytes_(bytes) {}

  private:
    Bytes bytes_{};
};

}  // namespace certpull
