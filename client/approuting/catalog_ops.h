// The application object's catalogue cache: a full discovery with the user's saved choices laid
// over it, and copies of the cached list for readers.
#pragma once

#include <vector>

#include "client/approuting/catalog.h"
#include "client/core/app.h"

namespace kelvor::approuting {

// Runs discovery with the user's added paths, applies the saved preferences, stores the list
// and its time, and returns a copy. Holds catalogMu throughout and mu only while copying.
std::vector<appDefinition> refreshCatalog(core::App& app);
std::vector<appDefinition> refreshCatalog(core::App& app, const catalogSources& src);
// A copy of the cached list; the first call discovers.
std::vector<appDefinition> catalogSnapshot(core::App& app);

}  // namespace kelvor::approuting
