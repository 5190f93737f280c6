/*
 * Builds the operation registry from the fixed kDeclared list, each entry starting with a body
 * that answers kNotAvailableYet, which bind later swaps for a real body. call finds the entry by
 * name, checks that the arguments are a JSON array of exactly the declared length, and then runs
 * the body. JSON exceptions the body throws while reading its arguments come back as an ordinary
 * error. The argument helpers and noResult are for the bodies that get bound.
 */
#include "client/core/operations.h"

#include <cstdio>
#include <cstdlib>

namespace kelvor::core {

namespace {

// One row of kDeclared: the name the page calls and the exact number of array arguments call()
// will accept.
struct Declared {
  const char* name;
  int arity;
};

// Every operation the page may call, with its argument count.
constexpr Declared kDeclared[] = {
    {"Info", 0},
    {"ClearError", 0},
    {"Login", 2},
    {"Signup", 3},
    {"SignupWithReferral", 4},
    {"Logout", 0},
    {"Account", 0},
    {"RedeemCreditCode", 1},
    {"Connect", 0},
    {"Disconnect", 0},
    {"Reconnect", 0},
    {"SetRouteMode", 1},
    {"SetRoute", 1},
    {"Routes", 0},
    {"TestRoutes", 3},
    {"TestAllRoutes", 0},
    {"RouteTestProgress", 0},
    {"CancelRouteTest", 0},
    {"ConnectBestRoute", 0},
    {"ListApps", 0},
    {"RefreshApps", 0},
    {"SetAppRouting", 2},
    {"SetLauncherDownloads", 2},
    {"AddApp", 0},
    {"AddGame", 0},
    {"SetGamesOnly", 1},
    {"AppIcon", 1},
    {"Notifications", 0},
    {"MarkNotificationRead", 1},
    {"ReleaseStatus", 0},
    {"CheckUpdates", 0},
    {"DownloadUpdate", 0},
    {"CancelUpdate", 0},
    {"InstallUpdate", 0},
    {"AcknowledgeUpdate", 0},
    {"HideWindow", 0},
    {"ShowWindow", 0},
    {"MinimizeWindow", 0},
    {"ToggleMaximizeWindow", 0},
    {"QuitApp", 0},
};

}  // namespace

OperationTable::OperationTable() {
  for (const auto& d : kDeclared) {
    // Each placeholder ignores both the app and the arguments, so an unbound operation fails the
    // same way once its argument count is right.
    ops_.emplace(d.name, Entry{d.arity, [](App&, const Json&) -> Result<Json> {
                                 return Error::make(kNotAvailableYet);
                               }});
  }
}

void OperationTable::bind(std::string_view name, Operation op) {
  auto it = ops_.find(name);
  // The names are fixed when the table is built, so a name missing from kDeclared ends the process
  // instead of being added.
  if (it == ops_.end()) {
    std::fprintf(stderr, "bind of unknown operation %.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  it->second.op = std::move(op);
}

bool OperationTable::has(std::string_view name) const {
  return ops_.find(name) != ops_.end();
}

int OperationTable::arity(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? -1 : it->second.arity;
}

std::vector<std::string> OperationTable::names() const {
  std::vector<std::string> out;
  // Reads kDeclared rather than the map, so the names come in declaration order, not sorted.
  for (const auto& d : kDeclared) out.emplace_back(d.name);
  return out;
}

Result<Json> OperationTable::call(App& app, std::string_view name, const Json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end())
    return Error::format("unknown operation %.*s", int(name.size()), name.data());
  // A JSON object is refused even when its size matches, e.g. SetRoute given {} fails with
  // "SetRoute takes 1 arguments".
  if (!args.is_array() || args.size() != static_cast<size_t>(it->second.arity)) {
    return Error::format("%.*s takes %d arguments", int(name.size()), name.data(),
                         it->second.arity);
  }
  try {
    return it->second.op(app, args);
  } catch (const Json::exception& e) {
    return Error::format("%.*s: invalid arguments", int(name.size()), name.data());
  }
}

std::string argString(const Json& args, size_t i) {
  return args.at(i).get<std::string>();
}

bool argBool(const Json& args, size_t i) {
  return args.at(i).get<bool>();
}

Result<Json> noResult(const Error& err) {
  // A set Error passes through as the failure; an empty one becomes a JSON null result.
  if (err) return err;
  return Json(nullptr);
}

}  // namespace kelvor::core
