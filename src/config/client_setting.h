#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace certpull {

// The host-wide setting of the client certificate every instance shows the
// service: "client.conf" in the configuration directory, with the keys
// client_cert and client_key. Discovery takes no instance of this name.
inline constexpr std::string_view clientSettingName = "client";

struct ClientPaths {
    std::string certificate;
    std::string key;
};

// The paths the setting in `directory` names; none without the file. The
// file is held to the rules of an instance's configuration; the error is
// the configuration fault.
Result<std::optional<ClientPaths>> loadClientSetting(const std::string& directory);

}  // namespace certpull
