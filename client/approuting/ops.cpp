/*
 * Registers the app-routing operations in an operation table. Each is a lambda that takes
 * positional JSON arguments, calls the matching app-routing function and turns its result into
 * JSON or an error.
 */
#include "client/approuting/ops.h"

#include <nlohmann/json.hpp>

#include "client/approuting/app_list.h"
#include "client/approuting/icons.h"
#include "client/approuting/preferences.h"

namespace kelvor::approuting {

void bindAppRoutingOperations(core::OperationTable& table) {
  table.bind("AppIcon", [](core::App& app, const Json& args) -> Result<Json> {
    return Json(AppIcon(app, core::argString(args, 0)));
  });
  // Shared by ListApps and RefreshApps; each closure holds its own copy.
  auto rows = [](const std::vector<catalogApp>& list) {
    Json out = Json::array();
    for (const auto& r : list) out.push_back(toJson(r));
    return out;
  };
  table.bind("ListApps",
             [rows](core::App& app, const Json&) -> Result<Json> { return rows(ListApps(app)); });
  table.bind("RefreshApps", [rows](core::App& app, const Json&) -> Result<Json> {
    return rows(RefreshApps(app));
  });
  table.bind("SetAppRouting", [](core::App& app, const Json& args) -> Result<Json> {
    return core::noResult(SetAppRouting(app, core::argString(args, 0), core::argBool(args, 1)));
  });
  table.bind("SetLauncherDownloads", [](core::App& app, const Json& args) -> Result<Json> {
    return core::noResult(
        SetLauncherDownloads(app, core::argString(args, 0), core::argBool(args, 1)));
  });
  // The app argument is unused; only the first argument, a bool, is passed on.
  table.bind("SetGamesOnly", [](core::App&, const Json& args) -> Result<Json> {
    return core::noResult(SetGamesOnly(core::argBool(args, 0)));
  });
  // "AddGame" is the same operation under its second name.
  for (const char* name : {"AddApp", "AddGame"}) {
    // Both names bind the same lambda: AddApp's error is passed through, and its id is returned as
    // a JSON string.
    table.bind(name, [](core::App& app, const Json&) -> Result<Json> {
      auto id = AddApp(app);
      if (!id) return id.error();
      return Json(*id);
    });
  }
}

}  // namespace kelvor::approuting
