#pragma once

#include <string>
#include <string_view>

#include "install/reload.h"
#include "runner/instance.h"
#include "runstate/state.h"
#include "service/request.h"
#include "tls/served_check.h"
#include "util/result.h"

// Why an instance failed or was not served, in the runner's own words: the
// same words start its line, and --list and the metrics repeat them.

namespace certpull::runner {

// A text of the runner's own as one line shows it: as it is, or quoted with
// its line breaks, other control characters but tab, and stray bytes escaped,
// so that a name or a fault holding a line break cannot forge a line.
std::string lineText(std::string_view text);

// A failed command as the line names it, ahead of certpull's: the command,
// how it ended and the last line it printed (output holds what the run of
// commands printed): "\"nginx -t\" exited 1: nginx: [emerg] ...".
std::string commandCause(const CommandFault& fault, std::string_view output);

// A reply that did not decode: "HTTP 502 from the service, text/html, not
// JSON"; for JSON of another shape, ", JSON not of the service's form".
std::string replyCause(const UndecodedReply& reply);

// A served check that did not pass, after "not served: ": what the server at
// address presented, that nothing answered there, or why it could not be checked.
std::string unservedText(std::string_view address, const Result<ServedCheck>& check);

// The stage a failed instance stopped at, in the runner's words (" at the request").
std::string_view stageText(Stage stage);

// A fault's words as its line starts them, without the command output the
// line shows: "failed at <stage>[: <cause>]: <certpull's message>", "not
// served: <what>". What the state records and --list and the metrics show.
std::string faultPhrase(const Instance& instance);

// The last run's result as --list shows it, from a state's result and
// message: the phrase an earlier run recorded, or for a state that holds
// only certpull's message, the result word and that message.
std::string lastRunText(StateResult result, std::string_view message);

}  // namespace certpull::runner
