#pragma once

#include <malloc.h>
#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace certpull {

// Overwrites bytes in a way the compiler may not drop as a dead store.
inline void wipeBytes(void* data, std::size_t size) noexcept {
    if (size != 0) ::explicit_bzero(data, size);
}

// Wipes a block malloc gave, from byte `from` to the end of what it may
// hold, for a block about to be freed or to shrink; nothing for null.
inline void wipeHeapBlock(void* block, std::size_t from = 0) noexcept {
    if (!block) return;
    const std::size_t size = ::malloc_usable_size(block);
    if (from < size) wipeBytes(static_cast<char*>(block) + from, size - from);
}

// An allocator that wipes every block before it frees it, so a container
// that regrows or goes leaves none of its old bytes in freed memory.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        wipeBytes(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Text that may hold a private key. Its heap blocks are wiped by the
// allocator; a short text lives inside the object instead (the small-string
// buffer), which no allocator sees, so the destructor wipes that too. It
// first empties the text and has it return to that buffer (libstdc++ does so
// without allocating, freeing the heap block), so the wipe also reaches the
// bytes of an earlier short value that a move to the heap left there. A
// moved-from text keeps its buffer's bytes until it goes.
class SecretText : public WipingString {
  public:
    using WipingString::WipingString;
    using WipingString::operator=;
    SecretText() noexcept = default;
    SecretText(const SecretText&) = default;
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(const SecretText&) = default;
    SecretText& operator=(SecretText&&) noexcept = default;

    ~SecretText() {
        clear();
        shrink_to_fit();
        wipeBytes(data(), capacity() + 1);  // the terminator's byte too
    }
};

}  // namespace certpull
