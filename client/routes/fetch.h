// Fetching the routing plan from the service. The plan is never kept between operations:
// every user of routes fetches it again and narrows it to the mode (planForMode).
#pragma once

#include <string_view>

#include "client/routes/plan.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace kelvor::routes {

// GET "/api/plan" with the session token as bearer. The service client's errors come back
// unchanged (unreachable, unauthorized, the service's own text); an answer that is not a plan
// is an error of its own. Takes no lock; the caller must not hold the application lock.
Result<plan> fetchPlan(const Context& ctx, std::string_view token);

}  // namespace kelvor::routes
