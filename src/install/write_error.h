#pragma once

#include <string>
#include <string_view>

#include "util/system_error.h"

namespace certpull {

// The message of a failed file write: "证书写入文件失败 error:<op> <path>: <reason>",
// where op is "open", "write" or "close" and path is the target as the option
// holds it, whatever file the failing call actually touched.
inline std::string writeError(std::string_view op, const std::string& path, int error) {
    return "证书写入文件失败 error:" + std::string(op) + " " + path + ": " + errnoText(error);
}

}  // namespace certpull
