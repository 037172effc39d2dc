#include "util/output_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/text.h"

namespace certpull {
namespace {

constexpr std::size_t pageSize = 4096;

std::size_t roundToPages(std::size_t bytes) {
    return (bytes + pageSize - 1) / pageSize * pageSize;
}

}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

OutputBuffer::~OutputBuffer() {
    release();
}

void OutputBuffer::release() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

Result<std::span<char>> OutputBuffer::spare(std::size_t atLeast) {
    if (capacity_ - size_ < atLeast) {
        // Doubling keeps the number of remaps logarithmic in the output's size.
        const std::size_t wanted = std::max(2 * capacity_, size_ + atLeast);
        if (auto grown = grow(roundToPages(wanted)); !grown) return fail(std::move(grown.error()));
    }
    return std::span<char>(data_ + size_, capacity_ - size_);
}

Status OutputBuffer::grow(std::size_t capacity) {
    if (data_ == nullptr) {
        void* mapped =
            ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return fail("mmap: " + errnoText(errno));
        // Large output then faults in whole huge pages, not one small page at
        // a time, which costs far more; the hint stays with the mapping as it
        // grows. Only a hint: without it the pages are small.
        ::madvise(mapped, capacity, MADV_HUGEPAGE);
        data_ = static_cast<char*>(mapped);
    } else {
        void* moved = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return fail("mremap: " + errnoText(errno));
        data_ = static_cast<char*>(moved);
    }
    capacity_ = capacity;
    return {};
}

}  // namespace certpull
