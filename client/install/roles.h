// The installer roles of Kelvor.exe over this machine's service manager, process list and
// registry, with the components this build carries.
#pragma once

#include "client/core/entry.h"
#include "client/install/hooks.h"

namespace kelvor::install {

// This machine's parts and this build's carried adapter library, engine and companion.
HooksEnv systemHooksEnv();

// Fills the installer hooks, the uninstaller and the uninstall entry's refresh of bodies.
void bindInstallerRoles(core::RoleBodies& bodies);

}  // namespace kelvor::install
