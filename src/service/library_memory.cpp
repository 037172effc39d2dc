#include "service/library_memory.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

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

void* curlMalloc(std::size_t size) {
    return counted(std::malloc(size), size);
}
void curlFree(void* allocation) {
    std::free(allocation);
}
void* curlRealloc(void* old, std::size_t size) {
    return counted(std::realloc(old, size), size);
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
