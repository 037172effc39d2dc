#pragma once

#include <string>

#include "util/result.h"

namespace certpull {

// GETs url, following redirects hop by hop, each hop with its own proxy
// choice. Gives the final reply's body whatever its status, or the full
// message: "请求失败 error:" for the client, "读取响应失败 error:" for the body.
Result<std::string> fetch(const std::string& url);

}  // namespace certpull
