#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace certpull {

// A reply body made ready for the JSON library, which is stricter than JSON
// in two places:
// - inside strings, each byte that is not part of valid UTF-8 becomes U+FFFD
//   (the library would reject the whole body);
// - a number with an exponent or more than 20 integer digits becomes a zero
//   with an exponent and of the same length ("0e000", "-0e00"), so one too
//   large for a double is not refused. Such a number never fits the int64 code and is
//   otherwise skipped or a type fault, so its value does not matter.
// Everything else, bytes outside strings included, is kept as it is.
struct JsonBody {
    SecretText text;  // a copy of the body, key included
    // Offsets in text where a three-byte U+FFFD stands for one original byte.
    std::vector<std::size_t> replacements;

    // The offset in the original body of the byte at offset in text.
    std::size_t originalOffset(std::size_t offset) const;
};

JsonBody prepareJsonBody(std::string_view body);

}  // namespace certpull
