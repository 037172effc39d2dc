#pragma once

// What the install layer's tests share beyond support.h.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "install/write_stage.h"
#include "util/result.h"

namespace certpull::test {

// One file installed the way the pair's writer installs each of its two:
// made ready beside the target, then put in place and made durable.
// The error is the full message, as the pair's writer gives it.
inline Status writeFile(const std::string& path, std::string_view content, mode_t perm) {
    Result<PendingFile, WriteError> file = prepareFile(path, content, perm);
    if (!file) return fail(writeMessage(file.error()));
    Status done = file->commit();
    if (done) done = file->syncDirectory();
    if (!done) return fail(writeMessage(done.error()));
    return {};
}

}  // namespace certpull::test
