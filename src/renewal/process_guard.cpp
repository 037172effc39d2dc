#include "renewal/process_guard.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "service/library_memory.h"

namespace certpull {
namespace {

// An exception is allocated too: near the lowest limit the program starts
// in, libstdc++'s emergency pool for exceptions may not have been had
// before main, and a std::bad_alloc would then end the program
// (std::terminate) rather than reach the stage that names the memory. So a
// few blocks are set aside, and each failed allocation of C++ code gives one
// back just before its std::bad_alloc is thrown.
std::array<void*, 8> reserve{};
constexpr std::size_t reserveBlockBytes = 16 * 1024;

void giveBackReserve() {
    for (void*& block : reserve) {
        if (block) {
            std::free(block);
            block = nullptr;
            throw std::bad_alloc();
        }
    }
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
}

}  // namespace

bool setAsideReserve() {
    bool any = false;
    for (void*& block : reserve) {
        block = std::malloc(reserveBlockBytes);
        any = any || block != nullptr;
    }
    std::set_new_handler(giveBackReserve);
    return any;
}

void guardProcess() {
    countOpensslAllocationFailures();
    ::prctl(PR_SET_DUMPABLE, 0);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::optional<int> runFenced(int (*program)(int, char**), int argc, char** argv) {
    guardProcess();
    if (setAsideReserve()) {
        try {
            return program(argc, argv);
        } catch (const std::bad_alloc&) {
        }
    }
    return std::nullopt;
}

void endProcess(int status) {
    std::fflush(nullptr);
#ifdef CERTPULL_ORDINARY_EXIT
    std::exit(status);
#else
    ::_exit(status);
#endif
}

}  // namespace certpull
