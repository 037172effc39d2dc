#pragma once

#include <string>
#include <vector>

namespace certpull {

// The environment a child gets: every "NAME=value" entry of env, but a name
// that occurs more than once only once, with its last value, at the place of
// that last occurrence.
std::vector<std::string> childEnvironment(char* const* env);

}  // namespace certpull
