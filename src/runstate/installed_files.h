#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runstate/pair_digest.h"
#include "tls/certificate_info.h"
#include "util/result.h"

namespace certpull {

// Reads the regular file at path through the checked descriptor of a walk
// (see walkPath: nothing another user could redirect is passed, and the
// last name is opened without following a link), handing its bytes to sink
// a piece at a time; the pieces are wiped once sink has them. False when the
// file is missing or could not be read so safely, or sink said stop.
bool readChecked(const std::string& path, const std::function<bool(std::string_view)>& sink);

// The installed certificate's leaf facts, its file read as readChecked
// reads; the error says why ("open <path>: no such file or directory", "open
// <path>: directory <d> is owned by uid <n>", "<path>: not a regular file",
// "<path>: no certificate").
Result<CertificateInfo> installedCertificate(const std::string& pemPath);

// A reply's pair against the targets.
struct InstalledComparison {
    // The targets hold exactly this key and certificate now: the two files,
    // or the one file both paths name, as writeCertificates would write it.
    // Anything that cannot be read safely does not match, so that the
    // writing stage's own refusal speaks for it.
    bool same = false;
    // The pair's digest as the targets will hold it once installed.
    std::optional<PairDigest> digest;
    // When the targets last changed (see installedChanged).
    std::optional<std::int64_t> changed;
};

InstalledComparison compareInstalled(const std::string& keyPath, std::string_view key,
                                     const std::string& pemPath, std::string_view pem);

// The digest of the pair the targets hold now, read as readChecked reads;
// nothing when either cannot be read so.
std::optional<PairDigest> installedDigest(const std::string& keyPath, const std::string& pemPath);

// The later modification time (unix seconds) of the key and the
// certificate the targets hold now; nothing when either is missing or its
// path cannot be walked safely.
std::optional<std::int64_t> installedChanged(const std::string& keyPath,
                                             const std::string& pemPath);

}  // namespace certpull
