#include "service/library_memory.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "util/secret.h"

namespace certpull {
namespace {

// libcurl's resolver threads allocate too, so the count is atomic.
std::atomic<std::uint64_t> failures{0};

void* counted(void* allocation, std::size_t size) {
    if (!allocation && size > 0) failures.fetch_add(1, std::memory_order_relaxed);
    return allocation;
}

void* opensslMalloc(std::size_t size, const char*, int) {
    return counted(std::malloc(size), size);
}
void* opensslRealloc(void* old, std::size_t size, const char*, int) {
    return counted(std::realloc(old, size), size);
}
void opensslFree(void* allocation, const char*, int) {
    std::free(allocation);
}

// libcurl's buffers hold the service's replies as TLS gave them, the key
// among them, and it frees them as they are: each block is wiped first.
void* curlMalloc(std::size_t size) {
    return counted(std::malloc(size), size);
}
void curlFree(void* allocation) {
    wipeHeapBlock(allocation);
    std::free(allocation);
}
// A block that grows is moved by hand, so that the old one is wiped too.
void* curlRealloc(void* old, std::size_t size) {
    if (!old) return curlMalloc(size);
    if (size == 0) {
        curlFree(old);
        return nullptr;
    }
    const std::size_t had = malloc_usable_size(old);
    if (size <= had) {
        wipeHeapBlock(old, size);
        return std::realloc(old, size);
    }
    void* grown = counted(std::malloc(size), size);
    if (!grown) return nullptr;
    std::memcpy(grown, old, had);
    curlFree(old);
    return grown;
}
char* curlStrdup(const char* text) {
    return static_cast<char*>(counted(strdup(text), std::strlen(text) + 1));
}
void* curlCalloc(std::size_t count, std::size_t size) {
    return counted(std::calloc(count, size), count * size);
}

}  // namespace

void countOpensslAllocationFailures() {
    // Refused once OpenSSL has allocated; it then allocates uncounted.
    CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree);
}

Status startHttpClient() {
    static const CURLcode started = curl_global_init_mem(CURL_GLOBAL_DEFAULT, curlMalloc, curlFree,
                                                         curlRealloc, curlStrdup, curlCalloc);
    if (started == CURLE_OK) return {};
    if (started == CURLE_OUT_OF_MEMORY || libraryAllocationFailures() > 0) {
        return fail(outOfMemory);
    }
    return fail(std::string("cannot set up libcurl: ") + curl_easy_strerror(started));
}

std::uint64_t libraryAllocationFailures() {
    return failures.load(std::memory_order_relaxed);
}

}  // namespace certpull
