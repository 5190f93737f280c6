#include "client/approuting/ops.h"

#include <nlohmann/json.hpp>

#include "client/approuting/icons.h"

namespace kelvor::approuting {

void bindAppRoutingOperations(core::OperationTable& table) {
  table.bind("AppIcon", [](core::App& app, const Json& args) -> Result<Json> {
    return Json(AppIcon(app, core::argString(args, 0)));
  });
}

}  // namespace kelvor::approuting
