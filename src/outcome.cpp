#include "outcome.h"

#include <array>
#include <chrono>
#include <new>
#include <string_view>

#include "messages.h"
#include "util/write_all.h"

namespace certpull {

void writeOutcome(int fd, std::string_view output, std::string_view message) {
    const std::array<std::string_view, 4> parts = {output, " ", message, "\n"};
    try {
        (void)writeAll(fd, parts, std::chrono::milliseconds::zero());
    } catch (const std::bad_alloc&) {
        // Only the reason of a failed write takes memory, and nobody reads it.
    }
}

void writeOutcome(int fd, const RunResult& result) {
    writeOutcome(fd, result.output.view(),
                 result.error ? std::string_view(*result.error) : messages::successWord);
}

}  // namespace certpull
