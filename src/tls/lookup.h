#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace certpull {

// The name the first connection of an exchange goes to: the proxy's when
// there is one (it looks up the service's itself), the service's otherwise.
struct LookupName {
    std::string host;  // as libcurl looks it up: lower case, an IDN in its ASCII form
    unsigned port = 0;
    bool proxy = false;

    bool operator==(const LookupName&) const = default;
};

// Names whose lookup ran out its time in this run: a name server that never
// answers is waited for once per run and name, not once per request or try.
class TimedOutNames {
  public:
    bool contains(const LookupName& name) const {
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }
    void add(const LookupName& name) {
        if (!contains(name)) names_.push_back(name);
    }

  private:
    std::vector<LookupName> names_;
};

struct LookupFailure {
    enum class Kind {
        timedOut,    // still running at the deadline; no cause
        unresolved,  // the name has no usable address
        memory,      // an allocation failed; the cause is outOfMemory
        notStarted,  // glibc could not start the lookup
    };
    Kind kind = Kind::unresolved;
    std::string cause;  // the message, but for timedOut
};

// One address a name has, in its numeric form ("192.0.2.1", "2001:db8::1").
struct Address {
    int family = 0;  // AF_INET or AF_INET6
    std::string text;
};

// Looks name up, waiting until deadline at most. Gives its addresses in the
// order the resolver gives them; never none.
std::expected<std::vector<Address>, LookupFailure> lookUp(
    const LookupName& name, std::chrono::steady_clock::time_point deadline);

// How messages name what was looked up: "host" or "proxy host".
std::string describe(const LookupName& name);

}  // namespace certpull
