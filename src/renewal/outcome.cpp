/*
 * Builds the outcome line from views of the output and the message, then hands it to writeAll as
 * four pieces, so the output is never copied. The run overload picks the error, or the success
 * word when there is none.
 */
#include "renewal/outcome.h"

#include <array>
#include <chrono>
#include <new>
#include <string_view>

#include "texts/messages.h"
#include "util/write_all.h"

namespace certpull {

std::array<std::string_view, 3> outcomePieces(std::string_view output, std::string_view message) {
    return {output, " ", message};
}

std::string_view outcomeMessage(const RunResult& result) {
    return result.error ? std::string_view(*result.error) : messages::successWord;
}

void writeOutcome(int fd, std::string_view output, std::string_view message) {
    const auto line = outcomePieces(output, message);
    // The newline joins as a fourth piece, so the whole line goes to writeAll in one call.
    const std::array<std::string_view, 4> parts = {line[0], line[1], line[2], "\n"};
    try {
        (void)writeAll(fd, parts, std::chrono::milliseconds::zero());
    } catch (const std::bad_alloc&) {
        // Only the reason of a failed write takes memory, and nobody reads it.
    }
}

void writeOutcome(int fd, const RunResult& result) {
    writeOutcome(fd, result.output.view(), outcomeMessage(result));
}

}  // namespace certpull
