#include "client/approuting/ops.h"

#include <nlohmann/json.hpp>

#include "client/approuting/app_list.h"
#include "client/approuting/icons.h"

namespace kelvor::approuting {

void bindAppRoutingOperations(core::OperationTable& table) {
  table.bind("AppIcon", [](core::App& app, const Json& args) -> Result<Json> {
    return Json(AppIcon(app, core::argString(args, 0)));
  });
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
  // "AddGame" is the same operation under its second name.
  for (const char* name : {"AddApp", "AddGame"}) {
    table.bind(name, [](core::App& app, const Json&) -> Result<Json> {
      auto id = AddApp(app);
      if (!id) return id.error();
      return Json(*id);
    });
  }
}

}  // namespace kelvor::approuting
