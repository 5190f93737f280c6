/*
 * Reads and writes the app router configuration as JSON in the machine data folder, and builds a
 * fresh one at connect time from the tunnel's device record and the system's network. The system
 * is reached through routerNet, so tests can answer for it. The network helpers choose the normal
 * adapter by default-route metric and take its first usable IPv4 and IPv6 addresses.
 * appRouterDocument turns a configuration into the engine document: DNS, inbounds, a selector
 * outbound per app and route rules ordered to agree with appForPath. encodeRouterDocument gives
 * its sorted compact text, and routerSessionID reduces the controller address and secret to an ID
 * that links stats to one configuration.
 */
#include "client/approuting/router_config.h"

#include <algorithm>
#include <set>

#include "client/core/files.h"
#include "client/core/locations.h"
#include "client/routes/addr.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/netinfo.h"

namespace kelvor::approuting {

Json toJson(const appRouterConfig& c) {
  Json j = Json::object();
  j["revision"] = c.Revision;
  j["interface"] = c.Interface;
  j["normal_ipv4"] = c.NormalIPv4;
  // An empty normal_ipv6 is left out, while every other field is always written. A read leaves an
  // absent key at its default, so a round trip still gives an empty string.
  setIfNotEmpty(j, "normal_ipv6", c.NormalIPv6);
  j["ipv4"] = c.IPv4;
  j["ipv6"] = c.IPv6;
  j["server_address"] = c.ServerAddress;
  j["endpoint_ip"] = c.EndpointIP;
  j["policy"] = toJson(c.Policy);
  j["controller"] = c.Controller;
  j["secret"] = c.Secret;
  return j;
}

// Keys that are absent keep their defaults: revision 0 and empty strings. Any exception thrown
// while reading a field becomes an error prefixed with "app router configuration".
Result<appRouterConfig> appRouterConfigFromJson(const Json& j) {
  if (!j.is_object()) return Error::make("app router configuration: not an object");
  appRouterConfig c;
  try {
    getIfPresent(j, "revision", c.Revision);
    getIfPresent(j, "interface", c.Interface);
    getIfPresent(j, "normal_ipv4", c.NormalIPv4);
    getIfPresent(j, "normal_ipv6", c.NormalIPv6);
    getIfPresent(j, "ipv4", c.IPv4);
    getIfPresent(j, "ipv6", c.IPv6);
    getIfPresent(j, "server_address", c.ServerAddress);
    getIfPresent(j, "endpoint_ip", c.EndpointIP);
    getIfPresent(j, "controller", c.Controller);
    getIfPresent(j, "secret", c.Secret);
  } catch (const std::exception& e) {
    return Error::format("app router configuration: %s", e.what());
  }
  // A missing or null policy leaves the default policy. A policy that does not parse fails the
  // whole read with its own error.
  if (auto it = j.find("policy"); it != j.end() && !it->is_null()) {
    auto p = gamePolicyFromJson(*it);
    if (!p.ok()) return p.error();
    c.Policy = std::move(*p);
  }
  return c;
}

std::string appRouterPath() {
  // All four files share the folder from core::programData.
  return platform::joinPath(core::programData(), "app-router.json");
}
std::string appRouterStatsPath() {
  return platform::joinPath(core::programData(), "app-router-stats.json");
}
std::string appRouterEnginePath() {
  return platform::joinPath(core::programData(), "app-router-engine.json");
}
std::string appRouterLogPath() {
  return platform::joinPath(core::programData(), "app-router.log");
}

// Reading, decoding and converting happen in turn, and the first failing step's error is returned
// unchanged.
Result<appRouterConfig> readAppRouterConfig(const std::string& path) {
  auto text = platform::readWholeFile(path);
  if (!text.ok()) return text.error();
  auto j = decodeDocument(*text);
  if (!j.ok()) return j.error();
  return appRouterConfigFromJson(*j);
}

Result<appRouterConfig> readAppRouterConfig() {
  return readAppRouterConfig(appRouterPath());
}

Error writeAppRouterConfig(const appRouterConfig& c, const std::string& path) {
  // The atomic write creates its file owner-only: the record holds the controller secret.
  return core::writeFileAtomic(path, marshal(toJson(c)));
}

Error writeAppRouterConfig(const appRouterConfig& c) {
  return writeAppRouterConfig(c, appRouterPath());
}

namespace {

// The address part of "a.b.c.d/len" or "v6/len" when it parses; the text as given.
Result<std::pair<std::string, bool>> addressOfPrefix(const std::string& entry) {
  size_t slash = entry.find('/');
  std::string addr = entry.substr(0, slash);
  auto ip = routes::parseIP(addr);
  if (!ip || !ip->zone.empty()) return Error::format("invalid address %s", entry.c_str());
  if (slash != std::string::npos) {
    std::string len = entry.substr(slash + 1);
    const int max = ip->v4 ? 32 : 128;
    if (len.empty() || len.size() > 3 ||
        !std::all_of(len.begin(), len.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoi(len) > max) {
      return Error::format("invalid address %s", entry.c_str());
    }
  }
  // Returns the address without its length, and true when it is IPv4, which newAppRouterConfig
  // uses to pick the field.
  return std::make_pair(addr, ip->v4);
}

// The host of "host:port" or "[v6]:port", which must be an IP address.
Result<std::string> endpointHost(const std::string& endpoint) {
  if (endpoint.empty()) return Error::make("The connection has no server endpoint.");
  auto ep = routes::parseEndpoint(endpoint);
  // Host names do not parse, so "exit.example:51820" is refused here and never resolved.
  if (!ep) return Error::format("invalid endpoint %s", endpoint.c_str());
  // An IPv4 host is printed from the parsed address.
  if (ep->addr.v4) return ep->addr.str();
  size_t close = endpoint.find(']');
  // For IPv6, the host is the text between the leading bracket and the closing one, so
  // "[2001:db8::9]:51820" gives "2001:db8::9".
  return endpoint.substr(1, close - 1);
}

bool isV6(const std::string& a) {
  // Only bare addresses are passed in, so any colon marks IPv6.
  return a.find(':') != std::string::npos;
}

// A host route for the address in its own family.
std::string hostPrefix(const std::string& a) {
  return a + (isV6(a) ? "/128" : "/32");
}

}  // namespace

routerNet systemRouterNet() {
  routerNet n;
  n.directInterface = [] { return directInterface(); };
  n.normalAddresses = [](const std::string& alias) { return normalAddresses(alias); };
  n.freeController = []() -> Result<std::string> {
    auto port = platform::freeLoopbackTCPPort();
    if (!port.ok()) return port.error();
    return "127.0.0.1:" + std::to_string(*port);
  };
  return n;
}

Result<appRouterConfig> newAppRouterConfig(const tunnel::deviceConfig& dev,
                                           const std::vector<appDefinition>& apps,
                                           const routerNet& net) {
  appRouterConfig c;
  c.Revision = 1;
  c.Policy.Apps = apps;
  c.ServerAddress = dev.ServerAddress;
  // Without the server's tunnel address the engine would exclude nothing and the routes of
  // the worker would name no host: refused here, where the user sees why.
  if (c.ServerAddress.empty() || !routes::parseIP(c.ServerAddress)) {
    return Error::make("The connection has no server address.");
  }
  // The normal addresses are looked up for the adapter just chosen, so the two calls must stay in
  // this order.
  auto iface = net.directInterface();
  if (!iface.ok()) return iface.error();
  c.Interface = *iface;
  auto normal = net.normalAddresses(c.Interface);
  if (!normal.ok()) return normal.error();
  c.NormalIPv4 = normal->first;
  c.NormalIPv6 = normal->second;
  auto host = endpointHost(dev.Endpoint);
  if (!host.ok()) return host.error();
  c.EndpointIP = *host;
  for (const auto& a : dev.Address) {
    auto parsed = addressOfPrefix(a);
    if (!parsed.ok()) return parsed.error();
    (parsed->second ? c.IPv4 : c.IPv6) = parsed->first;
  }
  // IPv6 is optional but an IPv4 tunnel address is not: an IPv6-only device is refused.
  if (c.IPv4.empty()) return Error::make("Missing gaming tunnel address.");
  // Without a public IPv6 on the normal adapter the tunnel's IPv6 is dropped too, so the document
  // carries no IPv6 on either side.
  if (c.NormalIPv6.empty()) c.IPv6.clear();
  auto controller = net.freeController();
  if (!controller.ok()) return controller.error();
  c.Controller = *controller;
  // 32 random bytes encoded as hex give the 64-character secret, which is new on every call.
  c.Secret = hexEncode(randomBytes(32));
  return c;
}

Result<std::string> chooseDirectInterface(const std::vector<defaultRouteView>& routes) {
  const defaultRouteView* best = nullptr;
  for (const auto& r : routes) {
    // Adapter names are compared case-insensitively, so "KELVOR" and "kelvorapps" are skipped as
    // well.
    if (!r.up || !r.ipv4) continue;
    if (equalFold(r.alias, kTunnelAdapter) || equalFold(r.alias, kAppsAdapter)) continue;
    // The strict comparison keeps the first route met on a tie. For eth0 at 5 and eth1 at 5, the
    // result is eth0.
    if (!best || r.score < best->score) best = &r;
  }
  if (!best) return Error::make("No normal internet adapter is available.");
  return best->alias;
}

Result<std::string> directInterface() {
  auto table = platform::ipv4Routes();
  if (!table.ok()) return table.error();
  std::vector<defaultRouteView> defaults;
  for (const auto& r : *table) {
    // Only default routes (prefix length 0) with an interface index are kept. A route whose
    // interface cannot be looked up is skipped rather than failing the search.
    if (r.prefixLength != 0 || r.interfaceIndex == 0) continue;
    auto ni = platform::interfaceByIndex(r.interfaceIndex);
    if (!ni.ok()) continue;
    defaults.push_back(
        {ni->alias, ni->up, ni->ipv4, static_cast<uint64_t>(r.metric) + ni->ipv4Metric});
  }
  return chooseDirectInterface(defaults);
}

Result<std::pair<std::string, std::string>> pickNormalAddresses(
    const std::string& alias, const std::vector<std::string>& addresses) {
  std::string v4, v6;
  for (const auto& text : addresses) {
    auto ip = routes::parseIP(text);
    // Text that does not parse as an address is ignored.
    if (!ip) continue;
    const auto& b = ip->b;
    if (ip->v4) {
      const bool global =
          !(b[0] == 0 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254));
      if (global && v4.empty()) v4 = text;
      continue;
    }
    // zero is "::". loopback is "::1", all zero bytes except a final 1.
    bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    bool loopback =
        zero ? false
             : std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
    // fe80::/10 is link-local, ff00::/8 is multicast, and ::ffff:0:0/96 marks IPv4-mapped
    // addresses.
    const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    const bool multicast = b[0] == 0xff;
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                        b[10] == 0xff && b[11] == 0xff;
    // fc00::/7 covers both fc and fd prefixes, so "fd12::5" and "fc00::9" are both skipped.
    const bool privateRange = (b[0] & 0xfe) == 0xfc;
    if (zero || loopback || linkLocal || multicast || mapped || privateRange) continue;
    // The first qualifying IPv6 wins. Anything from a '%' on is cut off, so only the address is
    // kept.
    if (v6.empty()) v6 = text.substr(0, text.find('%'));
  }
  // Missing IPv4 is an error even when an IPv6 was found. Missing IPv6 simply leaves the second
  // value empty.
  if (v4.empty()) return Error::format("normal adapter %s has no IPv4 address", alias.c_str());
  return std::make_pair(v4, v6);
}

Result<std::pair<std::string, std::string>> normalAddresses(const std::string& alias) {
  auto list = platform::interfaceAddresses(alias);
  if (!list.ok()) return list.error();
  return pickNormalAddresses(alias, *list);
}

std::vector<std::string> policyDNSDomains(const gamePolicy& policy) {
  // The set removes duplicates and gives byte order. A disabled app adds nothing, even with
  // downloads on.
  std::set<std::string> out;
  for (const auto& a : policy.Apps) {
    if (!a.Enabled) continue;
    out.insert(a.DNSDomains.begin(), a.DNSDomains.end());
    if (a.Downloads) out.insert(a.DownloadDomains.begin(), a.DownloadDomains.end());
  }
  return {out.begin(), out.end()};
}

namespace {

// Each selector chooses between the two direct outbounds tagged "normal" and "games" below, and
// starts on "games" only when asked.
Json selectorOutbound(const std::string& tag, bool games) {
  return Json{{"type", "selector"},
              {"tag", tag},
              {"outbounds", Json::array({"normal", "games"})},
              {"default", games ? "games" : "normal"},
              {"interrupt_exist_connections", true}};
}

// The rules that send an app's processes, recognised by `patterns`, to its selectors: for a
// launcher with download domains a sniff and the download route first.
void appRules(Json& rules, const appDefinition& a, const std::vector<std::string>& patterns) {
  // An app without patterns gets no rules at all.
  if (patterns.empty()) return;
  const Json both = Json::array({"tcp", "udp"});
  if (!a.DownloadDomains.empty()) {
    // The sniff comes first so the connection's domain is known when the domain_suffix rule that
    // follows is checked. The download route comes before the app's general route, so download
    // domains are matched first.
    rules.push_back(Json{{"process_path_regex", patterns},
                         {"network", both},
                         {"action", "sniff"},
                         {"sniffer", Json::array({"http", "tls", "quic"})},
                         {"timeout", "100ms"}});
    rules.push_back(Json{{"process_path_regex", patterns},
                         {"domain_suffix", a.DownloadDomains},
                         {"network", both},
                         {"action", "route"},
                         {"outbound", downloadSelector(a)},
                         {"udp_connect", true}});
  }
  rules.push_back(Json{{"process_path_regex", patterns},
                       {"network", both},
                       {"action", "route"},
                       {"outbound", selector(a)},
                       {"udp_connect", true}});
}

}  // namespace

Result<Json> appRouterDocument(const appRouterConfig& c, const std::string& enginePath) {
  // Both hosts are needed to build route_exclude_address below.
  if (c.EndpointIP.empty() || c.ServerAddress.empty()) {
    return Error::make("app routing configuration has no endpoint or server address");
  }
  Json doc = Json::object();
  doc["log"] = Json{{"level", "warn"}, {"timestamp", true}};
  doc["dns"] = Json{{"servers", Json::array({Json{{"type", "local"}, {"tag", "normal-dns"}},
                                             Json{{"type", "udp"},
                                                  {"tag", "discord-dns-upstream"},
                                                  {"server", "1.1.1.1"},
                                                  {"detour", "games"}}})},
                    {"rules", Json::array({Json{{"inbound", Json::array({"discord-dns"})},
                                                {"action", "route"},
                                                {"server", "discord-dns-upstream"},
                                                {"strategy", "ipv4_only"}}})},
                    {"final", "normal-dns"}};

  Json tunAddress = Json::array({"172.30.255.1/30"});
  // The virtual adapter gets an IPv6 prefix only when the normal adapter has a public IPv6.
  if (!c.NormalIPv6.empty()) tunAddress.push_back("fd6b:656c:766f:72::1/126");
  doc["inbounds"] =
      Json::array({Json{{"type", "direct"},
                        {"tag", "discord-dns"},
                        {"listen", "127.77.0.53"},
                        {"listen_port", 53}},
                   Json{{"type", "tun"},
                        {"tag", "apps"},
                        {"interface_name", kAppsAdapter},
                        {"address", tunAddress},
                        {"mtu", 1360},
                        {"auto_route", true},
                        {"strict_route", false},
                        {"dns_mode", "disabled"},
                        {"stack", "mixed"},
                        // An IPv6 endpoint or server needs a full-length IPv6 prefix, not "/32".
                        {"route_exclude_address",
                         Json::array({hostPrefix(c.EndpointIP), hostPrefix(c.ServerAddress)})}}});

  Json normal{{"type", "direct"},
              {"tag", "normal"},
              {"bind_interface", c.Interface},
              {"inet4_bind_address", c.NormalIPv4}};
  // IPv6 bind addresses are added only when known. Since newAppRouterConfig clears IPv6 when
  // NormalIPv6 is empty, a missing normal IPv6 means neither outbound binds IPv6.
  if (!c.NormalIPv6.empty()) normal["inet6_bind_address"] = c.NormalIPv6;
  Json games{{"type", "direct"},
             {"tag", "games"},
             {"bind_interface", kTunnelAdapter},
             {"inet4_bind_address", c.IPv4}};
  if (!c.IPv6.empty()) games["inet6_bind_address"] = c.IPv6;
  Json outbounds = Json::array({normal, games});

  // The rule order must give every process the app that appForPath gives it, which the page
  // shows and switches: an exact executable of any app first (in list order), then the
  // folders of games, of "other" apps and of launchers.
  Json appRuleList = Json::array();
  std::vector<const appDefinition*> withRules;
  for (const auto& a : c.Policy.Apps) {
    std::vector<std::string> all = a.patterns();
    // The slice assumes that patterns() lists one pattern per executable ahead of the folder
    // patterns.
    std::vector<std::string> exact(all.begin(), all.begin() + a.Executables.size());
    appRules(appRuleList, a, exact);
  }
  // Folder rules follow the category order. For a launcher folder /lib/steam holding a game folder
  // /lib/steam/common/x, the game's rule comes before the launcher's, so a game path is matched to
  // the game.
  for (const char* category : {"game", "other", "launcher"}) {
    for (const auto& a : c.Policy.Apps) {
      if (a.Category != category) continue;
      std::vector<std::string> all = a.patterns();
      std::vector<std::string> folders(all.begin() + a.Executables.size(), all.end());
      appRules(appRuleList, a, folders);
    }
  }
  // One selector per app ID that has patterns, in category order. The app selector starts on
  // "games" when the app is enabled. The download selector starts there only when the app is
  // enabled and Downloads is on.
  std::set<std::string> seen;
  for (const char* category : {"game", "other", "launcher"}) {
    for (const auto& a : c.Policy.Apps) {
      if (a.Category != category || a.patterns().empty() || !seen.insert(a.ID).second) continue;
      outbounds.push_back(selectorOutbound(selector(a), a.Enabled));
      if (!a.DownloadDomains.empty()) {
        outbounds.push_back(selectorOutbound(downloadSelector(a), a.Enabled && a.Downloads));
      }
    }
  }
  doc["outbounds"] = outbounds;

  Json rules = Json::array();
  // Queries reaching the discord-dns inbound are answered by the DNS section, which sends them
  // through "games" with IPv4 only.
  rules.push_back(Json{{"inbound", Json::array({"discord-dns"})}, {"action", "hijack-dns"}});
  // The engine's own connections are rejected, and protected programs and redistributables always
  // go "normal", before any app rule.
  rules.push_back(Json{{"process_path", Json::array({enginePath})}, {"action", "reject"}});
  rules.push_back(Json{{"process_path_regex",
                        Json::array({exePattern(protectedAppNames()), kRedistributablePattern})},
                       {"action", "route"},
                       {"outbound", "normal"},
                       {"udp_connect", true}});
  for (auto& r : appRuleList) rules.push_back(std::move(r));
  // Any other UDP is routed "normal" with udp_connect, and route.final sends the rest "normal" as
  // well.
  rules.push_back(
      Json{{"network", "udp"}, {"action", "route"}, {"outbound", "normal"}, {"udp_connect", true}});
  doc["route"] = Json{{"final", "normal"},
                      {"find_process", true},
                      {"default_domain_resolver", "normal-dns"},
                      {"rules", rules}};
  // The controller address and secret are the same ones routerSessionID hashes.
  doc["experimental"] = Json{{"clash_api", Json{{"external_controller", c.Controller},
                                                {"secret", c.Secret},
                                                {"default_mode", "rule"}}}};
  return doc;
}

std::string encodeRouterDocument(const Json& doc) {
  // nlohmann's sorted object type writes members in key order; the text is compact.
  nlohmann::json sorted = nlohmann::json::parse(doc.dump());
  return sorted.dump();
}

std::string routerSessionID(const appRouterConfig& c) {
  // The NUL separator keeps ("ab", "c") apart from ("a", "bc"). Keeping 32 hex characters means
  // keeping the first 16 bytes of the digest.
  std::string input = c.Controller;
  input.push_back('\0');
  input += c.Secret;
  return sha256Hex(input).substr(0, 32);
}

}  // namespace kelvor::approuting
