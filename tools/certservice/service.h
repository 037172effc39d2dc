#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "authority.h"
#include "http.h"
#include "mode.h"

namespace certpull::certservice {

// The certificate service's routes: GET /api/ssl?domain=D, and /r/K for redirect hops.
class Service {
  public:
    Service(const Authority& authority, std::vector<std::string> allowed, Mode mode);

    // Answers one request; a slow answer gives up waiting when stop is requested.
    Response handle(const Request& request, std::stop_token stop) const;

  private:
    Response route(const Request& request) const;
    Response redirectHop(const Request& request) const;
    Response certificate(const Request& request) const;
    Response answer(const std::string& domain) const;
    bool allowed(const std::string& domain) const;

    const Authority& authority_;
    std::vector<std::string> allowed_;
    Mode mode_;
};

}  // namespace certpull::certservice
