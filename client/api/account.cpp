/*
 * Reads the account record with one GET, trying the tunnel address before the pooled endpoints
 * when the tunnel is up.
 */
#include "client/api/account.h"

#include "client/api/client.h"

namespace kelvor::api {

Result<account> fetchAccount(const Context& ctx, const std::string& token, bool tunnelUp,
                             const std::string& tunnelAPI) {
  Json out;
  Error err;
  // Stays true when the tunnel is skipped, so the pool is asked.
  bool viaPool = true;
  if (tunnelUp && !tunnelAPI.empty()) {
    err = callAt(ctx, tunnelAPI, "GET", "/api/me", token, nullptr, &out);
    viaPool = isError(err, errUnreachable());
  }
  if (viaPool) err = call(ctx, "GET", "/api/me", token, nullptr, &out);
  if (err) return err;
  return decodeRecord<account>(out);
}

}  // namespace kelvor::api
