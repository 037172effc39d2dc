#pragma once

#include <optional>

namespace certpull {

// What both programs set up first: OpenSSL's allocations counted, so that a
// stage can tell memory from a bad reply; no core file or debugger of
// another user getting at the key in memory; a reader of the output that
// went away never turning a finished renewal into a killed one, and a file
// size limit a write error to report rather than a reason to die with a
// half-written file.
void guardProcess();

// Sets a few blocks aside for the std::bad_alloc of an allocation that
// fails near the lowest limit the program starts in, so that the stage that
// meets it can name the memory rather than the program ending in
// std::terminate. False when not even one block could be had: nothing the
// run needs could be.
bool setAsideReserve();

// An entry's fence: guardProcess, setAsideReserve, then program(argc, argv)
// and its exit status; nullopt when memory ran out outside every stage (or
// not even the reserve could be had), for the entry to end with its own line.
std::optional<int> runFenced(int (*program)(int, char**), int argc, char** argv);

// Ends the process with status once its lines are out and the stages that
// held secrets have wiped them: stdio flushed, then _exit. What exit would
// still do is free the libraries' tables and run the static destructors,
// about 1.5 million instructions that the kernel's teardown makes moot. A
// sanitizer build ends with exit, so that its leak check still runs.
[[noreturn]] void endProcess(int status);

}  // namespace certpull
