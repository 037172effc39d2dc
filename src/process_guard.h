#pragma once

namespace certpull {

// What both programs set up first: OpenSSL's allocations counted, so that a
// stage can tell memory from a bad reply; no core file or debugger of
// another user getting at the key in memory; a reader of the output that
// went away never turning a finished renewal into a killed one, and a file
// size limit a write error to report rather than a reason to die with a
// half-written file.
void guardProcess();

}  // namespace certpull
