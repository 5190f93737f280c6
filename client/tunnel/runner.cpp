#include "client/tunnel/runner.h"

#include <thread>
#include <vector>

#include "client/core/locations.h"
#include "client/routes/addr.h"
#include "client/tunnel/adapter.h"
#include "client/tunnel/config.h"
#include "client/tunnel/service.h"
#include "internal/base/log.h"
#include "platform/command.h"
#include "platform/exit_cleanup.h"
#include "platform/fileio.h"
#include "platform/folders.h"
#include "platform/protect.h"
#include "platform/service_manager.h"
#include "platform/spawn.h"

namespace kelvor::tunnel {

namespace {

constexpr int kDefaultMTU = 1420;

std::string hexKey(const std::string& base64) {
  auto raw = base64Decode(base64);
  return raw.ok() ? hexEncode(*raw) : std::string();
}

// The configuration protocol's "set" body for the parsed text.
std::string uapiSet(const tunnelConfig& c, const std::string& endpoint) {
  std::string s = "private_key=" + hexKey(c.privateKey) + "\nreplace_peers=true\n";
  s += "public_key=" + hexKey(c.publicKey) + "\n";
  if (!c.presharedKey.empty()) s += "preshared_key=" + hexKey(c.presharedKey) + "\n";
  s += "endpoint=" + endpoint + "\n";
  s += "persistent_keepalive_interval=" + std::to_string(c.keepalive) + "\n";
  s += "replace_allowed_ips=true\n";
  for (const auto& p : c.allowedIPs) s += "allowed_ip=" + p + "\n";
  return s;
}

// Everything the runner added to the system, undone in reverse on every way out.
class netChanges {
 public:
  explicit netChanges(std::string adapter) : adapter_(std::move(adapter)) {
    ip_ = platform::findSystemTool("ip");
    resolvectl_ = platform::findSystemTool("resolvectl");
  }
  ~netChanges() { undo(); }

  Error ip(std::vector<std::string> args) {
    if (ip_.empty()) return Error::make("the ip tool is missing");
    args.insert(args.begin(), ip_);
    auto r = platform::runCommand(args);
    if (!r.ok()) return r.error();
    if (r->exitCode != 0) {
      std::string cmd;
      for (size_t i = 1; i < args.size(); i++) cmd += (i > 1 ? " " : "") + args[i];
      return Error::format("ip %s: %s", cmd.c_str(), r->output.c_str());
    }
    return Error();
  }

  Result<std::string> ipOutput(std::vector<std::string> args) {
    if (ip_.empty()) return Error::make("the ip tool is missing");
    args.insert(args.begin(), ip_);
    auto r = platform::runCommand(args);
    if (!r.ok()) return r.error();
    if (r->exitCode != 0) return Error::make(r->output);
    return r->output;
  }

  // Keeps the peer's own UDP on the path it has now, so routes through the tunnel cannot
  // swallow it.
  Error excludeEndpoint(const routes::ipAddr& ep) {
    std::string host = ep.str();
    std::string family = ep.v4 ? "-4" : "-6";
    auto route = ipOutput({family, "route", "get", host});
    if (!route.ok()) return Error::wrap("route to endpoint: ", route.error());
    std::vector<std::string> words;
    for (size_t i = 0; i < route->size();) {
      size_t j = route->find_first_of(" \n", i);
      if (j == std::string::npos) j = route->size();
      if (j > i) words.push_back(route->substr(i, j - i));
      i = j + 1;
    }
    std::string via, dev;
    for (size_t i = 0; i + 1 < words.size(); i++) {
      if (words[i] == "via") via = words[i + 1];
      if (words[i] == "dev") dev = words[i + 1];
    }
    if (dev.empty() || dev == "lo" || dev == adapter_) return Error();
    std::string prefix = host + (ep.v4 ? "/32" : "/128");
    // A metric of this runner's own: a route left by a killed runner, and its watcher removing
    // it late, never touch the route of the runner that replaced it.
    std::string metric = std::to_string(1 + platform::currentProcessId());
    std::vector<std::string> add = {family, "route", "replace", prefix};
    if (!via.empty()) add.insert(add.end(), {"via", via});
    add.insert(add.end(), {"dev", dev, "metric", metric});
    if (Error err = ip(add)) return err;
    endpointRoute_ = {family, "route", "del", prefix, "dev", dev, "metric", metric};
    // The adapter's routes go with the adapter when this process is killed; this one is on
    // another interface and would stay, steering the exit's address for good.
    std::vector<std::string> del = endpointRoute_;
    del.insert(del.begin(), ip_);
    auto guard = platform::ExitCleanup::arm(del);
    if (!guard.ok()) {
      (void)ip(endpointRoute_);
      endpointRoute_.clear();
      return guard.error();
    }
    endpointGuard_ = std::move(*guard);
    return Error();
  }

  void setDNS(const std::vector<std::string>& servers) {
    if (servers.empty()) return;
    if (resolvectl_.empty()) {
      logf("dns: systemd-resolved is not installed; DNS servers left alone");
      return;
    }
    std::vector<std::string> args = {resolvectl_, "dns", adapter_};
    args.insert(args.end(), servers.begin(), servers.end());
    auto r = platform::runCommand(args);
    if (!r.ok() || r->exitCode != 0) {
      logf("dns: systemd-resolved is not running; DNS servers left alone");
      return;
    }
    (void)platform::runCommand({resolvectl_, "domain", adapter_, "~."});
    dnsSet_ = true;
  }

  void undo() {
    if (dnsSet_) (void)platform::runCommand({resolvectl_, "revert", adapter_});
    dnsSet_ = false;
    if (!endpointRoute_.empty()) (void)ip(endpointRoute_);
    endpointRoute_.clear();
    endpointGuard_.disarm();
  }

 private:
  std::string adapter_, ip_, resolvectl_;
  std::vector<std::string> endpointRoute_;
  platform::ExitCleanup endpointGuard_;  // removes the endpoint route if this process is killed
  bool dnsSet_ = false;
};

// Routes for the allowed prefixes through the adapter; a default route is split in halves so
// it wins over the system's default without replacing it, and leaves with the adapter.
Error addRoutes(netChanges& net, const std::string& adapter, const std::vector<std::string>& ips) {
  for (const auto& p : ips) {
    std::vector<std::string> targets;
    if (p == "0.0.0.0/0") {
      targets = {"0.0.0.0/1", "128.0.0.0/1"};
    } else if (p == "::/0") {
      targets = {"::/1", "8000::/1"};
    } else {
      targets = {p};
    }
    for (const auto& t : targets) {
      std::string family = t.find(':') == std::string::npos ? "-4" : "-6";
      if (Error err = net.ip({family, "route", "replace", t, "dev", adapter})) return err;
    }
  }
  return Error();
}

// The adapter created through the library, freed (and so removed) on every way out.
struct adapterHandle {
  std::shared_ptr<adapterLibrary> lib;
  KelvorWgAdapter* a = nullptr;
  ~adapterHandle() {
    if (a) lib->freeAdapter(a);
  }
};

}  // namespace

uint32_t runTunnel(const std::string& configPath, const Context& stop, const runnerOptions& opt) {
  platform::DataProtection& machine =
      opt.machine ? *opt.machine : platform::machineDataProtection();
  std::string file = platform::baseName(configPath);
  std::string suffix = kConfigSuffix;
  if (file.size() <= suffix.size() ||
      file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
    logf("runner: %s is not a tunnel configuration", configPath.c_str());
    return kRunnerLoadConfig;
  }
  const std::string name = file.substr(0, file.size() - suffix.size());
  const std::string root = platform::dirName(configPath);

  auto blob = platform::readWholeFile(configPath);
  if (!blob.ok()) {
    logf("runner: load configuration: %s", blob.error().message().c_str());
    return kRunnerLoadConfig;
  }
  auto plain = unprotectConfig(machine, Bytes(blob->begin(), blob->end()));
  if (!plain.ok()) {
    logf("runner: unprotect configuration: %s", plain.error().message().c_str());
    return kRunnerLoadConfig;
  }
  if (plain->description != name) {
    logf("runner: configuration description %s does not name tunnel %s", plain->description.c_str(),
         name.c_str());
    return kRunnerLoadConfig;
  }
  auto cfg = parseConfig(plain->text);
  if (!cfg.ok()) {
    logf("runner: %s", cfg.error().message().c_str());
    return kRunnerLoadConfig;
  }
  auto ep = routes::parseEndpoint(cfg->endpoint);
  if (!ep) {
    // Only address endpoints are used; a host name is not looked up.
    logf("runner: endpoint %s is not an address", cfg->endpoint.c_str());
    return kRunnerDNSLookup;
  }

  std::string libFolder = opt.libraryFolder.empty() ? core::executableDir() : opt.libraryFolder;
  auto lib = loadAdapterLibrary(libFolder);
  if (!lib.ok()) {
    logf("runner: %s", lib.error().message().c_str());
    return kRunnerCreateAdapter;
  }
  const int mtu = cfg->mtu > 0 ? cfg->mtu : kDefaultMTU;
  adapterHandle adapter{*lib, nullptr};
  char err[512] = {0};
  // One fixed identity for every connection: the adapter is always the tunnel's name.
  adapter.a = (*lib)->createAdapter(name.c_str(), mtu, adapterSocketPath(root, name).c_str(), err,
                                    sizeof err);
  if (!adapter.a) {
    logf("runner: create adapter %s: %s", name.c_str(), err);
    return kRunnerCreateAdapter;
  }
  if ((*lib)->setConfiguration(adapter.a, uapiSet(*cfg, cfg->endpoint).c_str(), err, sizeof err)) {
    logf("runner: set device configuration: %s", err);
    return kRunnerDeviceSetConfig;
  }

  netChanges net(name);
  for (const auto& a : cfg->addresses) {
    std::string withLen = a.find('/') == std::string::npos
                              ? a + (a.find(':') == std::string::npos ? "/32" : "/128")
                              : a;
    if (Error e = net.ip({"address", "add", withLen, "dev", name})) {
      logf("runner: %s", e.message().c_str());
      return kRunnerSetNetConfig;
    }
  }
  if (Error e = net.ip({"link", "set", "dev", name, "mtu", std::to_string(mtu), "up"})) {
    logf("runner: %s", e.message().c_str());
    return kRunnerDeviceBringUp;
  }
  if (!cfg->tableOff) {
    if (Error e = net.excludeEndpoint(ep->addr)) {
      logf("runner: %s", e.message().c_str());
      return kRunnerSetNetConfig;
    }
    if (Error e = addRoutes(net, name, cfg->allowedIPs)) {
      logf("runner: %s", e.message().c_str());
      return kRunnerSetNetConfig;
    }
  }
  net.setDNS(cfg->dns);

  logf("runner: tunnel %s up (mtu %d, %zu allowed IPs)", name.c_str(), mtu, cfg->allowedIPs.size());
  if (opt.running) opt.running();

  // Until the stop control, or until the adapter vanishes under us.
  auto [until, cancel] = withCancel(stop);
  std::thread watcher([lib = *lib, a = adapter.a, cancel = cancel] {
    lib->wait(a);
    cancel();
  });
  until.wait();
  (*lib)->shutdown(adapter.a);
  watcher.join();
  if (!stop.done()) {
    // Not a stop anyone asked for: the service ends with a code, so the program shows why
    // the connection ended instead of taking it for a plain stop.
    logf("runner: adapter %s went away", name.c_str());
    return kRunnerDeviceBringUp;
  }
  logf("runner: tunnel %s stopping", name.c_str());
  return 0;
}

Error runTunnelService(const std::string& configPath) {
  return platform::runAsService([&](const Context& stop, platform::ServiceReporter& r) {
    runnerOptions opt;
    opt.running = [&r] { r.running(); };
    return runTunnel(configPath, stop, opt);
  });
}

}  // namespace kelvor::tunnel
