#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/result.h"
#include "util/secret.h"

namespace certpull {

// A reply body larger than this, inflated, is refused.
inline constexpr std::size_t maxBodyBytes = 16 * 1024 * 1024;
// The message states the bound in whole MiB.
static_assert(maxBodyBytes % (1024 * 1024) == 0);

// Why a body is refused for its size.
std::string bodyTooLarge();

// Makes room in text for needed bytes, doubling as std::string would but
// never past the largest body taken.
void reserveBodyFor(SecretText& text, std::size_t needed);

// A reply's body as the server meant it: inflated for gzip (or deflate), at
// most maxBodyBytes. The error is the cause of a read failure.
Result<SecretText> decodedBody(SecretText body, const std::optional<std::string>& encoding);

}  // namespace certpull
