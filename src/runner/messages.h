#pragma once

#include <string_view>

// The fixed texts of certpull-run's lines, each written once.

namespace certpull::runner::texts {

// The result that starts each instance's line after "<instance>: ".
inline constexpr std::string_view renewed = "renewed";
inline constexpr std::string_view unchanged = "unchanged";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view notServed = "not served";
inline constexpr std::string_view configFault = "configuration fault";
inline constexpr std::string_view wouldRenew = "would renew";

// The journal's priority prefix for an error (syslog level 3).
inline constexpr std::string_view journalError = "<3>";

}  // namespace certpull::runner::texts
