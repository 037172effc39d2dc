#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "runner/instance.h"

namespace certpull::runner {

// Exit statuses of a run.
inline constexpr int exitDone = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;  // the command line, or a configuration fault
inline constexpr int exitNotServed = 3;

// Whether fd is the stream JOURNAL_STREAM ("<device>:<inode>") names, as
// systemd sets it for a service whose output goes to the journal.
bool isJournalStream(int fd);

// parts as the journal takes them: every record starts with prefix ("<3>"):
// the first, each after a line break but the one that ends parts, and one
// started, after a line break of its own, where a record would reach
// journald's LineMax= (48 KiB), so no part of a line loses its priority.
std::vector<std::string_view> journalLines(std::span<const std::string_view> parts,
                                           std::string_view prefix);

// Writes each instance's line to fd: "<instance>: <result>", a failed one's
// followed by the stage it stopped at (" at the reload commands"), the
// runner's own words for the cause where it has them, ": " and certpull's
// outcome line as it would print it, a not-served one's by what the server
// presented, then any notes. Control characters but tab and line break are
// shown escaped, certpull's line's too. With `journal`, every line of a
// fault's text starts with "<3>" (journalLines), the reload output's lines
// too; with `cron`, renewed and unchanged instances print nothing.
void writeLines(int fd, std::span<const Instance> instances, bool journal, bool cron);

// The run's exit status: 2 for a configuration fault, else 1 for a failure,
// else 3 for an instance not served, else 0.
int exitStatus(std::span<const Instance> instances);

}  // namespace certpull::runner
