// localState: the per-user record kept encrypted for the current user in "state.dat": the
// session, the device key pair, the connection mode with one route selection per mode, and the
// user's app-routing choices. Every field is read and written under App::mu.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kelvor::platform {
class DataProtection;
}

namespace kelvor::core {

// The user's routing choice for one app.
struct appPreference {
  bool Enabled = false;
  bool Downloads = false;
  bool operator==(const appPreference&) const = default;
};

struct localState {
  std::string Token;
  std::string Username;
  std::string PrivateKey;
  std::string PublicKey;
  std::string ServerAddr;
  std::string TunnelAPI;
  int MTU = 0;
  int64_t MTUAt = 0;
  bool GamesOnly = true;
  std::string SelectedRoute;
  std::string RouteMode;
  std::string SelectedDirectRoute;
  std::string SelectedIranOnlyRoute;
  std::vector<std::string> ExtraGamePaths;
  int RoutingVersion = 2;
  std::map<std::string, appPreference> AppPreferences;

  bool operator==(const localState&) const = default;

  // Normalises the record in place (mode, selections, fixed flags); applied on every load and
  // before every save.
  void migrateAppRouting();
  // The stored mode when it is exactly one of the three modes, else "iran".
  std::string connectionMode() const;
  // The selection of the current mode; setSelectedRoute writes the same field.
  std::string selectedRoute() const;
  void setSelectedRoute(const std::string& id);

  // Migrates, encodes, protects for the current user and replaces "state.dat" atomically.
  Error save(platform::DataProtection& dp);
  // Same with the process's data protection (platform::userDataProtection()).
  Error save();
};

// The JSON text of the record: keys in field order, optional keys left out when empty.
std::string encodeState(const localState& st);
// Decodes into a starting record; a decoding error stops decoding but keeps the fields read
// before it. Returns the error for callers that want it.
Error decodeStateInto(std::string_view text, localState& st);

// Reads "state.dat"; every problem (missing, another user's, damaged) gives the default record.
localState loadState(platform::DataProtection& dp);
// Same with the process's data protection.
localState loadState();

// The path of "state.dat".
std::string statePath();

// Writes data to path through a fresh ".state-<random>.tmp" in the same folder: flushed,
// then moved over the target. On any failure the temporary file is removed and the target is
// left as it was.
Error writeStateFile(const std::string& path, const std::string& data);

}  // namespace kelvor::core
