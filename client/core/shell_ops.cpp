/*
 * Binds the page's window operations to App's shell. Each answers JSON null and does nothing when
 * App has no shell.
 */
#include "client/core/shell_ops.h"

#include "client/core/app.h"
#include "client/core/operations.h"

namespace kelvor::core {

void bindShellOperations(OperationTable& table) {
  table.bind("MinimizeWindow", [](App& app, const Json&) -> Result<Json> {
    if (WindowShell* shell = app.shell()) shell->minimize();
    return Json(nullptr);
  });
  table.bind("ToggleMaximizeWindow", [](App& app, const Json&) -> Result<Json> {
    if (WindowShell* shell = app.shell()) shell->toggleMaximize();
    return Json(nullptr);
  });
  table.bind("HideWindow", [](App& app, const Json&) -> Result<Json> {
    // The hideWindow hook takes precedence. Without it, closing only minimises the window.
    if (app.hooks.hideWindow) {
      app.hooks.hideWindow(app);
    } else if (WindowShell* shell = app.shell()) {
      shell->minimize();
    }
    return Json(nullptr);
  });
}

}  // namespace kelvor::core
