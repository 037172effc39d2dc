/*
 * Hands certpull-run the schedule a default-constructed CheckSchedule holds.
 */
#include "runner/check_schedule.h"

namespace certpull::runner {

CheckSchedule servedCheckSchedule() {
    return {};
}

}  // namespace certpull::runner
