// The page's update operations and the composition of the release services: CheckUpdates,
// ReleaseStatus, DownloadUpdate, CancelUpdate, InstallUpdate and AcknowledgeUpdate.
#pragma once

#include "internal/base/error.h"

namespace kelvor::core {
class App;
struct AppHooks;
class OperationTable;
}  // namespace kelvor::core

namespace kelvor::update {

Error DownloadUpdate(core::App& app);
Error CancelUpdate(core::App& app);

void bindUpdateOperations(core::OperationTable& table);
// The start-up and shutdown steps of the release services.
void setReleaseHooks(core::AppHooks& hooks);

}  // namespace kelvor::update
