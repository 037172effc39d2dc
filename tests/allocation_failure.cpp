// Global allocation for the unit tests, with a way to make one allocation
// fail as if memory had run out (see support.h). Kept apart from the tests so
// the compiler cannot pair these definitions with their callers' frees. The
// blocks take malloc, so the program's own operator delete (util's wiped
// heap) frees them; a sanitizer build, which has no wiped heap, frees them here.

#include <cstdlib>
#include <new>

#include "support.h"
#include "util/sanitizer_heap.h"

thread_local long certpull::test::allocationsUntilFailure = 0;

void certpull::test::setAllocationsUntilFailure(long n) {
    allocationsUntilFailure = n;
}

void* operator new(std::size_t size) {
    if (certpull::test::allocationsUntilFailure > 0 &&
        --certpull::test::allocationsUntilFailure == 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

#ifdef CERTPULL_SANITIZER_HEAP
void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#endif
