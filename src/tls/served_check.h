#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

struct ServedCheck {
    bool served;
    // What the server presented when not served: its leaf's subject and
    // notAfter, "no certificate", or why no connection or handshake came about
    // ("connect 127.0.0.1:8443: connection refused").
    std::string presented;
};

// Connects to address ("host:port", "[v6]:port"), SNI = domain, no
// verification (it compares), and compares the presented leaf (DER) with
// expectedLeafDer. A few tries over about ten seconds, each bounded; a match
// ends at once. Error only for an unusable address (or for memory). The
// caller ignores SIGPIPE, as the programs' entries do: a server that closes
// at once may leave the handshake writing to a closed socket.
Result<ServedCheck> checkServed(const std::string& address, const std::string& domain,
                                std::string_view expectedLeafDer);

}  // namespace certpull
