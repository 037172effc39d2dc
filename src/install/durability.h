#pragma once

namespace certpull {

// Whether a file put in place is synced, its directory too. A file that
// records nothing owed (the time of a run that changed nothing) need not
// outlive a power cut; either the old file or the new one is there whole.
enum class Durability { synced, unsynced };

}  // namespace certpull
