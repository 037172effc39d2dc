#pragma once

#include <expected>
#include <string>
#include <utility>

namespace certpull {

// Every operation hands back its value or exactly one error message; a
// module whose caller needs more than the text (which prefix to add) gives
// an error of its own type.
template <class T, class E = std::string>
using Result = std::expected<T, E>;

// Success, or one error message.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// The cause every stage gives when an allocation fails. Short enough to be
// stored in the string itself, so telling it needs no memory.
inline constexpr const char* outOfMemory = "out of memory";

// Memory that runs out ends a run with its line, never with an abort, and
// std::bad_alloc is caught in these places only:
//  - each stage's entry: requestCertificate (with its messages made before
//    anything else), writeCertificates, and main's last fence, which serves
//    the options, the reload commands and the line itself;
//  - within a stage, where nothing may be thrown through a C library
//    (libcurl's callbacks in transfer.cpp, OpenSSL's in trust_store.cpp),
//    where memory is told apart from a reply that is at fault
//    (decodeResponse, checkMaterial, the body's inflater), once per hop
//    (transfer, and fetch between the hops), and where a failure is of no
//    consequence (an abandoned lookup, writeOutcome).
// An error moves up and is never copied, since a copy takes memory again
// after the failure it tells of: return the Result itself, or
// `return fail(std::move(x.error()))`, `return std::unexpected(std::move(...))`.

}  // namespace certpull
