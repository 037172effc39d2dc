#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace certpull::fuzz {

// A broken property is a finding: say which, then crash so that libFuzzer
// keeps the input.
inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

// Splits the fuzzer's bytes at NUL into pieces (empty ones kept).
template <typename Container>
Container splitAtNul(std::string_view bytes) {
    Container pieces;
    for (std::size_t start = 0;;) {
        const std::size_t end = bytes.find('\0', start);
        pieces.emplace_back(bytes.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF, no cut-short sequence.
inline bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        unsigned int min = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2, min = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3, min = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4, min = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        unsigned int value = lead & (0xff >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80) return false;
            value = (value << 6) | (byte(i + k) & 0x3f);
        }
        if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

}  // namespace certpull::fuzz
