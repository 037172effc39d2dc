#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tls/lookup.h"
#include "util/result.h"

namespace certpull {

// What the last try met at the address, when not served.
enum class Answer {
    presented,    // a certificate, none, or the installed one too few times
    nothing,      // no address, or no connection to one
    noHandshake,  // a connection, but no TLS handshake on it
};

struct ServedCheck {
    bool served;
    // What the server presented when not served: its leaf's subject and
    // notAfter, "no certificate", or why no connection or handshake came about
    // ("connect 127.0.0.1:8443: connection refused").
    std::string presented;
    Answer answer = Answer::presented;
};

// When the tries are made. A reload lets old workers finish while new ones
// start, and takes effect a moment after its command returns: what answers
// at once may be the server as it was. So the first try waits out `settle`,
// and a pass needs `matches` tries in a row that present the installed leaf,
// which are `spacing` apart (or start when the one before ends). Each try
// has `tryBound`, and starts only while it fits in `bound`, counted from the
// start of the check.
struct CheckSchedule {
    std::chrono::milliseconds settle{1000};
    int tries = 5;
    std::chrono::milliseconds spacing{2000};
    std::chrono::milliseconds tryBound{3000};
    std::chrono::milliseconds bound{13000};
    int matches = 2;
};

// Connects to address ("host:port", "[v6]:port"), SNI = domain, no
// verification (it compares), and compares the presented leaf (DER) with
// expectedLeafDer, on the tries of schedule. A name whose lookup ran out its
// try's time is added to timedOut; a check of a name already there ends at
// once with that. Error only for an unusable address (or for memory). The
// caller ignores SIGPIPE, as the programs' entries do: a server that closes
// at once may leave the handshake writing to a closed socket.
Result<ServedCheck> checkServed(const std::string& address, const std::string& domain,
                                std::string_view expectedLeafDer, TimedOutNames& timedOut,
                                const CheckSchedule& schedule = {});

}  // namespace certpull
