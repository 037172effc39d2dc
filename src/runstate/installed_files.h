#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runstate/pair_digest.h"

namespace certpull {

// Reads the regular file at path through the checked descriptor of a walk
// (see walkPath: nothing another user could redirect is passed, and the
// last name is opened without following a link), handing its bytes to sink
// a piece at a time; the pieces are wiped once sink has them. False when the
// file is missing or could not be read so safely, or sink said stop.
bool readChecked(const std::string& path, const std::function<bool(std::string_view)>& sink);

// A reply's pair against the targets.
struct InstalledComparison {
    // The targets hold exactly this key and certificate now: the two files,
    // or the one file both paths name, as writeCertificates would write it.
    // Anything that cannot be read safely does not match, so that the
    // writing stage's own refusal speaks for it.
    bool same = false;
    // The pair's digest as the targets will hold it once installed.
    std::optional<PairDigest> digest;
};

InstalledComparison compareInstalled(const std::string& keyPath, std::string_view key,
                                     const std::string& pemPath, std::string_view pem);

// The digest of the pair the targets hold now, read as readChecked reads;
// nothing when either cannot be read so.
std::optional<PairDigest> installedDigest(const std::string& keyPath, const std::string& pemPath);

}  // namespace certpull
