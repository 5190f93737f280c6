// The app router's configuration: "app-router.json", written by the windowed program at every
// connect and raised by one revision per live preference change, and the engine document the
// worker makes from it. Also the helpers that find the normal internet adapter and the domains
// whose names are resolved through the tunnel. Both files hold the controller secret and are
// written owner-only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/approuting/definition.h"
#include "client/tunnel/records.h"
#include "internal/base/result.h"

namespace kelvor::approuting {

struct appRouterConfig {
  uint64_t Revision = 0;
  std::string Interface;   // alias of the normal internet adapter
  std::string NormalIPv4;  // its IPv4 address
  std::string NormalIPv6;  // its public IPv6 address, or empty
  std::string IPv4;        // the tunnel's IPv4 address
  std::string IPv6;        // the tunnel's IPv6 address, or empty
  std::string ServerAddress;
  std::string EndpointIP;
  gamePolicy Policy;
  std::string Controller;  // "127.0.0.1:<port>"
  std::string Secret;      // 64 lower-case hex characters
};
Json toJson(const appRouterConfig& c);
Result<appRouterConfig> appRouterConfigFromJson(const Json& j);

// Adapter names that belong to Kelvor itself: the tunnel and the engine's virtual adapter.
inline constexpr const char* kTunnelAdapter = "Kelvor";
inline constexpr const char* kAppsAdapter = "KelvorApps";

// Full paths in the machine data folder.
std::string appRouterPath();
std::string appRouterStatsPath();
std::string appRouterEnginePath();  // "app-router-engine.json"
std::string appRouterLogPath();

Result<appRouterConfig> readAppRouterConfig(const std::string& path);
Result<appRouterConfig> readAppRouterConfig();
Error writeAppRouterConfig(const appRouterConfig& c, const std::string& path);
Error writeAppRouterConfig(const appRouterConfig& c);

// What making a configuration asks of the system; the defaults are this machine's.
struct routerNet {
  std::function<Result<std::string>()> directInterface;
  std::function<Result<std::pair<std::string, std::string>>(const std::string&)> normalAddresses;
  std::function<Result<std::string>()> freeController;  // "127.0.0.1:<port>"
};
routerNet systemRouterNet();

// The configuration for a connect at revision 1 with a fresh controller address and secret.
Result<appRouterConfig> newAppRouterConfig(const tunnel::deviceConfig& dev,
                                           const std::vector<appDefinition>& apps,
                                           const routerNet& net = systemRouterNet());

// The normal internet adapter: among the IPv4 default routes whose interface is up, not one of
// Kelvor's own and has IPv4 settings, the lowest route plus interface metric; the first met on
// a tie. `interfaceFor` looks a route's interface up.
struct defaultRouteView {
  std::string alias;
  bool up = false;
  bool ipv4 = false;
  uint64_t score = 0;  // route metric plus interface metric
};
Result<std::string> chooseDirectInterface(const std::vector<defaultRouteView>& routes);
Result<std::string> directInterface();
// The first global IPv4 address (private ranges allowed) and the first global IPv6 address
// outside fc00::/7; link-local, loopback, multicast and unspecified addresses never count.
Result<std::pair<std::string, std::string>> pickNormalAddresses(
    const std::string& alias, const std::vector<std::string>& addresses);
Result<std::pair<std::string, std::string>> normalAddresses(const std::string& alias);

// The domains resolved through the tunnel: DNS domains of enabled apps and download domains of
// enabled apps with downloads on; without duplicates, in byte order.
std::vector<std::string> policyDNSDomains(const gamePolicy& policy);

// The engine document for the configuration; `enginePath` is the engine's own executable, whose
// connections are refused. The worker writes it with sorted keys and no indentation.
Result<Json> appRouterDocument(const appRouterConfig& c, const std::string& enginePath);
// The document's text as written to "app-router-engine.json".
std::string encodeRouterDocument(const Json& doc);

// The session of a configuration: the first 16 bytes of SHA-256(Controller, 0, Secret) in hex.
std::string routerSessionID(const appRouterConfig& c);

}  // namespace kelvor::approuting
