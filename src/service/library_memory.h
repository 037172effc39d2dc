#pragma once

#include <cstdint>

#include "util/result.h"

namespace certpull {

// Has OpenSSL allocate through functions that count the allocations that
// fail, so that a fault it words otherwise ("Insufficient randomness",
// "malloc failure") is told as what it is. Only before OpenSSL's first
// allocation does this take: the first thing the program does.
void countOpensslAllocationFailures();

// libcurl set up once, allocating through the same counting functions. Its
// error is the cause for the outcome line.
Status startHttpClient();

// Allocations that failed in OpenSSL or libcurl since the start.
std::uint64_t libraryAllocationFailures();

}  // namespace certpull
