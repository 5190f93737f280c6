// This computer's host name, as the system reports it; empty when it cannot be read.
#pragma once

#include <string>

namespace kelvor::platform {

std::string hostName();

}  // namespace kelvor::platform
