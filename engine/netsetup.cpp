#include "engine/netsetup.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/command.h"
#include "wireguard/linux/tun.h"

namespace kelvor::engine {
namespace {

Result<platform::CommandResult> ip(std::vector<std::string> args) {
  static const std::string tool = platform::findSystemTool("ip");
  if (tool.empty()) return Error::make("the ip tool is missing");
  args.insert(args.begin(), tool);
  return platform::runCommand(args);
}

Error mustIP(std::vector<std::string> args) {
  auto r = ip(args);
  if (!r.ok()) return r.error();
  if (r->exitCode != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return Error::make("ip " + cmd + ": " + out);
  }
  return {};
}

std::string family(bool v6) {
  return v6 ? "-6" : "-4";
}

}  // namespace

Result<TunAdapter> openTun(const std::string& name, bool offloads, int queues) {
  wg::TunOpenOptions opts;
  opts.offloads = offloads;
  opts.multiQueue = queues > 1;
  opts.requireHeaderSize = true;
  opts.what = "adapter";
  auto opened = wg::openTunAdapter(name, opts);
  if (!opened.ok()) return opened.error();
  TunAdapter t;
  t.fds.push_back(opened->fd);
  t.vnet = opened->vnet;
  t.tso = opened->tso;
  t.uso = opened->uso;
  // Further queues attach to the adapter just made; one that cannot leaves fewer queues.
  for (int i = 1; opened->multiQueue && i < queues; i++) {
    int q = wg::attachTunQueue(opened->name, opened->flags, false);
    if (q < 0) break;
    t.fds.push_back(q);
  }
  return t;
}

Error configureTun(const Inbound& tun) {
  for (const auto& a : tun.address) {
    if (Error e = mustIP({family(a.v6), "addr", "add", a.text, "dev", tun.interfaceName})) {
      return e;
    }
  }
  // A short queue overflows in bursts while the engine drains it, and every drop is a TCP
  // loss for some app; a long one only buffers.
  if (Error e = mustIP({"link", "set", "dev", tun.interfaceName, "mtu", std::to_string(tun.mtu),
                        "txqueuelen", "10000", "up"})) {
    return e;
  }
  // The stack answers the apps with their destinations as sources; a strict reverse-path
  // check on the adapter would drop those answers.
  std::ofstream rp("/proc/sys/net/ipv4/conf/" + tun.interfaceName + "/rp_filter");
  rp << "0\n";
  return {};
}

const std::vector<const char*>& localNetworks(bool v6) {
  static const std::vector<const char*> v4nets = {"10.0.0.0/8",     "172.16.0.0/12",
                                                  "192.168.0.0/16", "169.254.0.0/16",
                                                  "224.0.0.0/4",    "255.255.255.255/32"};
  static const std::vector<const char*> v6nets = {"fc00::/7", "fe80::/10", "ff00::/8"};
  return v6 ? v6nets : v4nets;
}

Error installAutoRoute(const Inbound& tun) {
  if (Error e = removeAutoRoute()) return e;
  std::string table = std::to_string(kRouteTable);
  std::string mark = std::to_string(kEngineMark);
  for (bool v6 : {false, true}) {
    bool has = false;
    for (const auto& a : tun.address) has = has || a.v6 == v6;
    if (!has) continue;
    if (Error e = mustIP({family(v6), "route", "add", v6 ? "::/0" : "0.0.0.0/0", "dev",
                          tun.interfaceName, "table", table})) {
      return e;
    }
    std::vector<std::string> excluded;
    for (const auto& x : tun.routeExcludeAddress) {
      if (x.v6 == v6) excluded.push_back(x.text);
    }
    for (const char* x : localNetworks(v6)) excluded.push_back(x);
    for (const auto& x : excluded) {
      if (Error e = mustIP({family(v6), "rule", "add", "to", x, "lookup", "main", "priority",
                            std::to_string(kRulePriorityExclude)})) {
        return e;
      }
    }
    if (Error e = mustIP({family(v6), "rule", "add", "fwmark", mark, "lookup", "main", "priority",
                          std::to_string(kRulePriorityOwn)})) {
      return e;
    }
    // Only what the engine can give an owner and a way out is captured: TCP and UDP. ICMP
    // (ping, path MTU discovery, neighbour discovery) and every other protocol keep the
    // system's own routes, as if the engine were not there.
    for (const char* proto : {"tcp", "udp"}) {
      if (Error e = mustIP({family(v6), "rule", "add", "ipproto", proto, "lookup", table,
                            "priority", std::to_string(kRulePriorityCapture)})) {
        return e;
      }
    }
  }
  return {};
}

Error removeAutoRoute() {
  for (bool v6 : {false, true}) {
    for (int prio : {kRulePriorityExclude, kRulePriorityOwn, kRulePriorityCapture}) {
      // One deletion removes one rule; a priority may hold several (one per excluded
      // address). The bound keeps a tool that keeps succeeding from looping forever.
      for (int i = 0; i < 4096; i++) {
        auto r = ip({family(v6), "rule", "del", "priority", std::to_string(prio)});
        if (!r.ok()) return r.error();
        if (r->exitCode != 0) break;
      }
    }
    auto r = ip({family(v6), "route", "flush", "table", std::to_string(kRouteTable)});
    if (!r.ok()) return r.error();
  }
  return {};
}

Error removeAdapter(const std::string& name) {
  // Only a tun adapter is ours to remove; an ordinary interface of that name is left alone.
  if (access(("/sys/class/net/" + name + "/tun_flags").c_str(), F_OK) != 0) return {};
  return mustIP({"link", "del", "dev", name});
}

}  // namespace kelvor::engine
