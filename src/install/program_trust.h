#pragma once

#include <string>

#include "util/result.h"

namespace certpull {

// Whether the program at path, as a command named it, may be started: the
// file and every directory and link on the way to it must be such that no
// user but root and the effective user could have changed them, judged by
// the path walk's owner rules, and the file itself must belong to one of
// them and be writable by neither group nor others. A root process would
// otherwise run whatever such a user put there. The error is the run
// error's text: "exec: \"<name>\": <cause>".
Status trustedProgram(const std::string& name, const std::string& path);

}  // namespace certpull
