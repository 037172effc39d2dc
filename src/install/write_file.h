#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "install/pending_file.h"
#include "util/result.h"

namespace certpull {

// Creates the directory `path` needs (see directoryOf), then makes the new
// content ready beside the target without touching the target yet.
// The error is the full message, "创建目录 ..." or "证书写入文件失败 ...".
Result<PendingFile> stageFile(const std::string& path, std::string_view content, mode_t perm);

// Puts `content` at `path`, byte for byte: the directory is created, then the
// file replaced whole (or written in place where it cannot be). An existing
// file keeps its owner and mode; a new one gets `perm` reduced by the umask;
// a link keeps pointing where it did, and its target gets the content.
Status writeFile(const std::string& path, std::string_view content, mode_t perm);

}  // namespace certpull
