#pragma once

#include <chrono>

namespace certpull {

// How long a wait may see no progress at all before it ends: a peer that
// sends no byte, a reader (a FIFO's) that takes none, another run that holds
// a lock. Long enough for any live party, short enough that a run always ends.
inline constexpr std::chrono::seconds noProgressBound{60};

}  // namespace certpull
