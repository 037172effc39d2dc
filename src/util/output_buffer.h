#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "util/result.h"

namespace certpull {

// Bytes appended at the end and read back whole, for output that may run to
// hundreds of megabytes. It lives in its own anonymous mapping, grown with
// mremap: the kernel moves the page tables instead of copying the bytes, so
// growing never holds the text twice. An empty buffer maps nothing.
class OutputBuffer {
  public:
    OutputBuffer() = default;
    OutputBuffer(OutputBuffer&& other) noexcept;
    OutputBuffer& operator=(OutputBuffer&& other) noexcept;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer();

    // The room after the end, at least atLeast bytes of it, to be filled and
    // then claimed with commit. Growing may move the text: earlier views and
    // spans are no longer valid. The error is "mmap: …" or "mremap: …".
    Result<std::span<char>> spare(std::size_t atLeast);
    // Appends the first n bytes of the last spare room.
    void commit(std::size_t n) { size_ += n; }

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    Status grow(std::size_t capacity);
    void release();

    char* data_ = nullptr;  // null while nothing is mapped
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace certpull
