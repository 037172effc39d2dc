#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull::certservice {

// How the service misbehaves, to reproduce what real certificate services do wrong.
struct Mode {
    enum class Kind {
        Normal,       // plain answers
        ErrorStatus,  // status 500 on certificate answers, body unchanged
        Gzip,         // gzip bodies for clients that accept it
        Redirect,     // a chain of hops redirects before the answer
        Slow,         // a pause before every answer
    };
    Kind kind = Kind::Normal;
    int hops = 0;
    std::chrono::milliseconds delay{0};
};

// Reads "normal", "error-status", "gzip", "redirect:N" or "slow:SECONDS".
Result<Mode> parseMode(std::string_view text);

}  // namespace certpull::certservice
