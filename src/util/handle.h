#pragma once

#include <memory>

namespace certpull {

// Calls fn, a C library's release function, on the handle it owns.
template <auto fn>
struct CallDeleter {
    template <class T>
    void operator()(T* handle) const {
        fn(handle);
    }
};

// An owning handle to a C library's T, released with fn.
template <class T, auto fn>
using Handle = std::unique_ptr<T, CallDeleter<fn>>;

}  // namespace certpull
