// Every block C++ code frees is wiped first. A library's containers take the
// default allocator, which no allocator of ours replaces: the JSON library's
// lexer, for one, keeps the raw text of each token it reads, a private key's
// among them, in a vector of its own that regrows and goes unwiped. So the
// program replaces the global operator delete, which every such container
// frees through. A sanitizer build keeps the sanitizer's own, which checks
// that each block is freed the way it was allocated.

#include <cstdlib>
#include <new>

#include "util/sanitizer_heap.h"
#include "util/secret.h"

#ifndef CERTPULL_SANITIZER_HEAP

namespace {

void release(void* block) noexcept {
    certpull::wipeHeapBlock(block);
    std::free(block);
}

}  // namespace

void operator delete(void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}

#endif
