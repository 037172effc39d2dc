/*
 * Readies the process before any stage runs: OpenSSL allocation failures counted, core dumps off,
 * and SIGPIPE and SIGXFSZ ignored.
 */
#include "process_guard.h"

#include <sys/prctl.h>

#include <csignal>

#include "service/library_memory.h"

namespace certpull {

void guardProcess() {
    countOpensslAllocationFailures();
    ::prctl(PR_SET_DUMPABLE, 0);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace certpull
