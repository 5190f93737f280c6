/*
 * Fetches the plan with one authenticated GET and decodes the reply. A call error is returned
 * as-is, before any decoding.
 */
#include "client/routes/fetch.h"

#include "client/api/client.h"

namespace kelvor::routes {

Result<plan> fetchPlan(const Context& ctx, std::string_view token) {
  Json out;
  Error err = api::call(ctx, "GET", "/api/plan", token, nullptr, &out);
  if (err) return err;
  return planFromJson(out);
}

}  // namespace kelvor::routes
