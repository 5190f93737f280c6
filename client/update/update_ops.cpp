/*
 * Registers six update operations in an operation table by name and installs the release-service
 * start and stop hooks. Each operation ignores its Json argument. ReleaseStatus returns its status
 * as Json, AcknowledgeUpdate returns an empty Json, and the other four pass their Error through
 * core::noResult.
 */
#include "client/update/update_ops.h"

#include "client/core/app.h"
#include "client/core/operations.h"
#include "client/update/install.h"
#include "client/update/manager.h"

namespace kelvor::update {

void bindUpdateOperations(core::OperationTable& table) {
  table.bind("ReleaseStatus", [](core::App& app, const Json&) -> Result<Json> {
    return toJson(ReleaseStatus(app));
  });
  table.bind("CheckUpdates", [](core::App& app, const Json&) -> Result<Json> {
    return core::noResult(CheckUpdates(app));
  });
  table.bind("DownloadUpdate", [](core::App& app, const Json&) -> Result<Json> {
    return core::noResult(DownloadUpdate(app));
  });
  table.bind("CancelUpdate", [](core::App& app, const Json&) -> Result<Json> {
    return core::noResult(CancelUpdate(app));
  });
  table.bind("InstallUpdate", [](core::App& app, const Json&) -> Result<Json> {
    return core::noResult(InstallUpdate(app));
  });
  table.bind("AcknowledgeUpdate", [](core::App& app, const Json&) -> Result<Json> {
    AcknowledgeUpdate(app);
    return Json();
  });
}

void setReleaseHooks(core::AppHooks& hooks) {
  // The start hook hands the App's own context to startReleaseServices.
  hooks.startReleaseServices = [](core::App& app) { startReleaseServices(app, app.ctx()); };
  hooks.stopReleaseServices = [](core::App& app) { stopReleaseServices(app); };
}

}  // namespace kelvor::update
