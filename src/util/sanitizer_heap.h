#pragma once

// Defined where AddressSanitizer keeps the heap: its operator new and delete
// check that each block is freed the way it was allocated, so no code of ours
// replaces them there.
#if defined(__SANITIZE_ADDRESS__)
#define CERTPULL_SANITIZER_HEAP
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)  // clang's word for it
#define CERTPULL_SANITIZER_HEAP
#endif
#endif
