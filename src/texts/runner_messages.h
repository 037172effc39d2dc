#pragma once

#include <string_view>

// The fixed texts of certpull-run's lines, each written once.

namespace certpull::runner::texts {

// The result that starts each instance's line after "<instance>: ".
inline constexpr std::string_view renewed = "renewed";
inline constexpr std::string_view unchanged = "unchanged";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view notServed = "not served";
inline constexpr std::string_view configFault = "configuration fault";
inline constexpr std::string_view wouldRenew = "would renew";

// What a failed instance's line names as the cause, after "failed": the
// stage it stopped at, then, where the runner knows more than certpull's
// line tells, its own words after ": ".
inline constexpr std::string_view atRequest = " at the request";
inline constexpr std::string_view atInstall = " at the install";
inline constexpr std::string_view atCommands = " at the reload commands";
inline constexpr std::string_view atCheck = " at the served check";

// A command that failed, after its quoted text: how it ended.
inline constexpr std::string_view exited = " exited ";
inline constexpr std::string_view commandFailed = " failed: ";

// A reply that did not decode: "HTTP 502 from the service, text/html, not
// JSON", or one of JSON that is not of the reply's form.
inline constexpr std::string_view replyStatus = "HTTP ";
inline constexpr std::string_view fromService = " from the service, ";
inline constexpr std::string_view noContentType = "no content type";
inline constexpr std::string_view notJson = ", not JSON";
inline constexpr std::string_view otherJson = ", JSON not of the service's form";

// A served check that did not pass, after "not served: ".
inline constexpr std::string_view presents = " presents ";
inline constexpr std::string_view nothingAnswered = "nothing answered at ";
inline constexpr std::string_view noHandshake = " answered, but no TLS handshake came about: ";
inline constexpr std::string_view notCheckable = "could not check ";

// --list's last run: ", last run at <time>: <what it ended with>".
inline constexpr std::string_view lastRunAt = ", last run at ";
inline constexpr std::string_view neverRun = ", never run";

// Why an instance the run's bound cut off ends failed; the bound follows.
inline constexpr std::string_view notAsked = "not asked, the run reached its bound of ";
inline constexpr std::string_view notChecked = "not checked, the run reached its bound of ";

// The cause a state records for a run stopped once its files began to
// change, until the run records its own.
inline constexpr std::string_view cutShort = "the run stopped while installing";

// The journal's priority prefix for an error (syslog level 3).
inline constexpr std::string_view journalError = "<3>";
// And for a warning (level 4): a state or metrics file that could not be written.
inline constexpr std::string_view journalWarning = "<4>";

// --version's one line: "certpull-run <version> (certificate service
// https://<host>)", the project's version and the origin every request of
// this build goes to.
inline constexpr std::string_view versionProgram = "certpull-run ";
inline constexpr std::string_view versionService = " (certificate service https://";
inline constexpr std::string_view versionEnd = ")\n";

}  // namespace certpull::runner::texts
