// The reply's material checks when OpenSSL cannot allocate: every allocation
// they make fails in turn, and each failure must be told as memory, never as
// a key or certificate the service got wrong. OpenSSL's allocator can only be
// replaced before its first allocation, so this test has a process of its own.

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "service/response.h"

namespace certpull {
namespace {

// Allocations left before every further one fails; negative: no limit.
long allowed = -1;

bool refuse() {
    if (allowed < 0) return false;
    if (allowed == 0) return true;
    --allowed;
    return false;
}

void* limitedMalloc(std::size_t size, const char*, int) {
    return refuse() ? nullptr : std::malloc(size);
}
void* limitedRealloc(void* old, std::size_t size, const char*, int) {
    return refuse() ? nullptr : std::realloc(old, size);
}
void plainFree(void* block, const char*, int) {
    std::free(block);
}

// A throwaway pair made for this test alone.
constexpr const char* key = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgv4FtUv5nRSuMi8pm
XKMh0shg20pOEOY1CgtczCr1XdihRANCAARW6cqBXdne8Na5+A7bsfQudxWsjkNH
FSORG4GgK0LzMWka3noRgCxc99YA1njKS5d0UtP91nARCTkrTWgnQ82J
-----END PRIVATE KEY-----
)";
constexpr const char* pem = R"(-----BEGIN CERTIFICATE-----
MIIBgzCCASmgAwIBAgIUaXHxq73vC0OsM98byuZp/uo7QzowCgYIKoZIzj0EAwIw
FjEUMBIGA1UEAwwLbWVtb3J5LnRlc3QwIBcNMjYxMjE2MTcyMTIyWhgPMjEyNjEx
MjIxNzIxMjJaMBYxFDASBgNVBAMMC21lbW9yeS50ZXN0MFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAEVunKgV3Z3vDWufgO27H0LncVrI5DRxUjkRuBoCtC8zFpGt56
EYAsXPfWANZ4ykuXdFLT/dZwEQk5K01oJ0PNiaNTMFEwHQYDVR0OBBYEFKOTnXLl
LUiZUKLSQKeilVyZ3XofMB8GA1UdIwQYMBaAFKOTnXLlLUiZUKLSQKeilVyZ3Xof
MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgesWO7f/hnn+I7o97
WlAXBNcaNNKeZPtvXWzv1nS9J+wCIQCqQNN1ScFVqplG+QahE86tXaW5hlDKuqBJ
qT9zVKJtfg==
-----END CERTIFICATE-----
)";

TEST(MaterialWithoutMemory, EveryFailedAllocationIsToldAsMemory) {
    // Once with room: OpenSSL's own set-up, done once per process, is not
    // what is being checked.
    ASSERT_TRUE(checkMaterial(key, pem));
    long failures = 0;
    for (long granted = 0; granted < 100000; ++granted) {
        allowed = granted;
        const Status checked = checkMaterial(key, pem);
        allowed = -1;
        if (checked) {
            // Every allocation of the checks has failed once by now.
            EXPECT_GT(failures, 10);
            return;
        }
        ++failures;
        EXPECT_EQ(checked.error(), "读取响应失败 error:out of memory")
            << "the allocation after " << granted << " that succeeded failed";
    }
    FAIL() << "the checks never got enough memory";
}

}  // namespace
}  // namespace certpull

int main(int argc, char** argv) {
    if (CRYPTO_set_mem_functions(certpull::limitedMalloc, certpull::limitedRealloc,
                                 certpull::plainFree) != 1) {
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
