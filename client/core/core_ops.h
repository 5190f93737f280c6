// The bound operations of the application core itself: Info and ClearError.
#pragma once

#include "client/core/operations.h"

namespace kelvor::core {

void bindCoreOperations(OperationTable& table);

}  // namespace kelvor::core
