// Asks the local test service for each domain of the command line, one after
// another in one session, and prints a line per request: "ok <domain>" or the
// message the outcome line would show. The session is moved after the first
// request, so that a move is seen to keep the connection.
#include <cstdio>
#include <utility>

#include "service/library_memory.h"
#include "service/request.h"

namespace {

void report(const certpull::Result<certpull::Response>& response, const char* domain) {
    if (response) {
        std::printf("ok %s\n", domain);
    } else {
        std::printf("%s\n", response.error().c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    certpull::countOpensslAllocationFailures();
    if (argc < 2) return 2;
    certpull::ServiceSession first;
    report(certpull::requestCertificate(first, argv[1]), argv[1]);
    certpull::ServiceSession session = std::move(first);
    for (int i = 2; i < argc; ++i) report(certpull::requestCertificate(session, argv[i]), argv[i]);
    return 0;
}
