#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/secret.h"

namespace certpull {

// What this host shows the service to prove who it is, as PEM text: its
// certificate (intermediates may follow) and the certificate's key.
struct ClientIdentity {
    std::string certificate;
    SecretText key;
    std::string certificatePath;  // where they were read, for messages
    std::string keyPath;
};

// What a session presents: nothing, an identity, or why the identity could
// not be had, which each request of the session then fails with.
using ClientSetting = Result<std::optional<ClientIdentity>>;

// The words of a client certificate that failed: it could not be read, its
// key is not its own, or the service would not take it. Each is followed by
// the cause.
inline constexpr std::string_view clientUnreadable = "client certificate unreadable: ";
inline constexpr std::string_view clientMismatched = "client certificate mismatched: ";
inline constexpr std::string_view clientRefused = "client certificate refused: ";

// Whether the identity's key belongs to its first certificate, checked
// before anything is sent: the service would only refuse it.
Status checkClientIdentity(const ClientIdentity& identity);

// A fatal TLS alert the service sent that refuses the client's certificate
// (or its lack of one), worded as the cause; nothing for any other alert.
std::optional<std::string> refusedByAlert(int description);

// A reply that refuses the client's certificate: a TLS-terminating server
// such as nginx finishes the handshake and answers 400 with a page of its
// own saying why. Nothing for any other reply.
std::optional<std::string> refusedByReply(long status, std::string_view body);

}  // namespace certpull
