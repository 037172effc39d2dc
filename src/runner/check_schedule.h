#pragma once

#include "tls/served_check.h"

namespace certpull::runner {

// The served checks' schedule of this program, which its entry hands to the
// run. Linked in per program, as the service's host is: certpull-run has
// CheckSchedule's own; the end-to-end suites' quick build of it has a schedule
// of the same shape in milliseconds (tests/e2e/quick_check_schedule.cpp).
CheckSchedule servedCheckSchedule();

}  // namespace certpull::runner
