// The windowed program: loads the local state, builds the application object with every bound
// operation of this build, and runs the window shell until the window has closed for good.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kelvor {

Error runWindow(const std::string& exe, const std::vector<std::string>& args);

}  // namespace kelvor
