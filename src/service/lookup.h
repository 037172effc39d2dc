#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace certpull {

// The name the first connection of an exchange goes to: the proxy's when
// there is one (it looks up the service's itself), the service's otherwise.
struct LookupName {
    std::string host;  // as libcurl looks it up: lower case, an IDN in its ASCII form
    unsigned port = 0;
    bool proxy = false;
};

// The name an exchange with url, through proxy (as chooseProxy gives it),
// has to look up first; nullopt when that host is an address already, or the
// URL does not parse (libcurl then names the fault).
std::optional<LookupName> nameToLookUp(const std::string& url,
                                       const std::optional<std::string>& proxy);

struct LookupFailure {
    bool timedOut = false;  // still running at the deadline
    std::string cause;      // otherwise, what went wrong
};

// Looks name up, waiting until deadline at most. Gives the entry that hands
// its addresses to libcurl (CURLOPT_RESOLVE: "host:port:addr,addr").
std::expected<std::string, LookupFailure> lookUp(const LookupName& name,
                                                 std::chrono::steady_clock::time_point deadline);

// How messages name what was looked up: "host" or "proxy host".
std::string describe(const LookupName& name);

}  // namespace certpull
