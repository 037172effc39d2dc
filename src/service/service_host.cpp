/*
 * Returns the service host that the build fixed in CERTPULL_SERVICE_HOST.
 */
#include "service/request.h"

namespace certpull {

std::string_view serviceHost() {
    return CERTPULL_SERVICE_HOST;
}

}  // namespace certpull
