// The app-routing operations of the page that this build carries.
#pragma once

#include "client/core/operations.h"

namespace kelvor::approuting {

// Binds "AppIcon", "ListApps", "RefreshApps", "AddApp" and "AddGame".
void bindAppRoutingOperations(core::OperationTable& table);

}  // namespace kelvor::approuting
