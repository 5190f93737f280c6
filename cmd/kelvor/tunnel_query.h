// How the installation and the update helper see the tunnel service: the program file may not
// be swapped while the tunnel service runs from it, and both roles ask the service manager.
#pragma once

#include <string>
#include <vector>

#include "client/update/install.h"

namespace kelvor::platform {
class ServiceControl;
}

namespace kelvor {

// The tunnel service's state as the update reads it. A service that stopped, even with an exit
// code of its own, is stopped: only a query that could not be made is an error.
update::tunnelServiceQuery tunnelServiceFor(platform::ServiceControl& sc);

// Points the update's tunnel query at sc, which must outlive every later query.
void useTunnelServiceQuery(platform::ServiceControl& sc);

// The "/apply-update" role: the helper with the system's service manager behind its query.
int runUpdateHelperRole(const std::vector<std::string>& args);

}  // namespace kelvor
