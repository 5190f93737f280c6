// The app-routing operations of the page that this build carries.
#pragma once

#include "client/core/operations.h"

namespace kelvor::approuting {

// Binds "AppIcon", "ListApps", "RefreshApps", "AddApp", "AddGame", "SetAppRouting",
// "SetLauncherDownloads" and "SetGamesOnly".
void bindAppRoutingOperations(core::OperationTable& table);

}  // namespace kelvor::approuting
