#include "runner/check_schedule.h"

namespace certpull::runner {

// The shipped schedule's shape, shortened so that a check that never passes
// ends within about a second. The settle still outlasts a local nginx's reload
// on a loaded machine, and the spacing lets a reload in flight show between
// two tries.
CheckSchedule servedCheckSchedule() {
    using std::chrono::milliseconds;
    return {.settle = milliseconds(100),
            .tries = 5,
            .spacing = milliseconds(200),
            .tryBound = milliseconds(1000),
            .bound = milliseconds(2500),
            .matches = 2};
}

}  // namespace certpull::runner
