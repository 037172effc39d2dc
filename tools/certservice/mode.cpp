/*
 * Turns the --mode text into a Mode, with range checks on the redirect hop count and the slow
 * delay.
 */
#include "mode.h"

#include <charconv>

namespace certpull::certservice {
namespace {

constexpr int kMaxHops = 100;
constexpr double kMaxDelaySeconds = 3600;

template <class T>
bool parseNumber(std::string_view text, T& value) {
    // True only when the whole non-empty text is one in-range number, so "3x" fails.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

Result<Mode> parseMode(std::string_view text) {
    if (text == "normal") return Mode{};
    if (text == "error-status") return Mode{.kind = Mode::Kind::ErrorStatus};
    if (text == "gzip") return Mode{.kind = Mode::Kind::Gzip};
    if (text.starts_with("redirect:")) {
        int hops = 0;
        // "redirect:3" gives three hops, while 0 or 101 is refused.
        if (!parseNumber(text.substr(9), hops) || hops < 1 || hops > kMaxHops)
            return fail("redirect:N needs N from 1 to " + std::to_string(kMaxHops));
        return Mode{.kind = Mode::Kind::Redirect, .hops = hops};
    }
    if (text.starts_with("slow:")) {
        double seconds = 0;
        // The negated test also refuses NaN; "slow:1.5" becomes 1500 ms, and the cast drops any
        // fraction of a millisecond.
        if (!parseNumber(text.substr(5), seconds) || !(seconds >= 0 && seconds <= kMaxDelaySeconds))
            return fail("slow:SECONDS needs a number of seconds from 0 to 3600");
        return Mode{.kind = Mode::Kind::Slow,
                    .delay = std::chrono::milliseconds(static_cast<long>(seconds * 1000))};
    }
    return fail("unknown mode \"" + std::string(text) + "\"");
}

}  // namespace certpull::certservice
