#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "util/result.h"

namespace certpull {

// Writes every byte of the pieces, in order, to fd, continuing partial and
// interrupted writes; each write takes as many pieces as it can, so a short
// text goes out in one.
//
// A descriptor that takes nothing for now (EAGAIN on a non-blocking one) is
// waited for with poll, for at most `stall` since the last byte it took: then
// the write ends with "no progress for <stall>". While it waits, and only
// then, `stop` (when given) is asked whether to give up; a true answer ends
// the write at once with "interrupted system call". A descriptor that keeps
// taking bytes is never given up on, so a regular file is always written
// whole or not at all by a failing write.
//
// The error is the reason alone; the caller names the operation and the file.
Status writeAll(int fd, std::span<const std::string_view> pieces, std::chrono::milliseconds stall,
                const std::function<bool()>& stop = {});

}  // namespace certpull
