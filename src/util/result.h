#pragma once

#include <expected>
#include <string>
#include <utility>

namespace certpull {

// Every operation hands back its value or exactly one error message.
template <class T>
using Result = std::expected<T, std::string>;

// Success, or one error message.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// The cause every stage gives when an allocation fails. Short enough to be
// stored in the string itself, so telling it needs no memory.
inline constexpr const char* outOfMemory = "out of memory";

}  // namespace certpull
