/*
 * Binds the core's own operations into the table: Info returns the app's info as JSON, and
 * ClearError clears the error and returns JSON null.
 */
#include "client/core/core_ops.h"

#include "client/core/app.h"

namespace kelvor::core {

void bindCoreOperations(OperationTable& table) {
  table.bind("Info", [](App& app, const Json&) -> Result<Json> { return toJson(app.Info()); });
  table.bind("ClearError", [](App& app, const Json&) -> Result<Json> {
    app.ClearError();
    return Json(nullptr);
  });
}

}  // namespace kelvor::core
