// Fetching the account record: inside the tunnel first when it is up (the service answers
// there even when the public addresses are blocked), then through the endpoint pool.
#pragma once

#include <string>

#include "client/api/records.h"
#include "internal/base/context.h"

namespace kelvor::api {

// GET "/api/me" with the token. With the tunnel up and a tunnel base address known the
// tunnel is asked first; only its unreachable error falls back to the pool, any other error
// (a service error, the unauthorized error) is returned as it stands.
Result<account> fetchAccount(const Context& ctx, const std::string& token, bool tunnelUp,
                             const std::string& tunnelAPI);

}  // namespace kelvor::api
