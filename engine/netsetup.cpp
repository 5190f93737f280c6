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
    for (const auto& x : tun.routeExcludeAddress) {
      if (x.v6 != v6) continue;
      if (Error e = mustIP({family(v6), "rule", "add", "to", x.text, "lookup", "main", "priority",
                            std::to_string(kRulePriorityExclude)})) {
        return e;
      }
    }
    if (Error e = mustIP({family(v6), "rule", "add", "fwmark", mark, "lookup", "main", "priority",
                          std::to_string(kRulePriorityOwn)})) {
      return e;
    }
    if (Error e = mustIP({family(v6), "rule", "add", "lookup", table, "priority",
                          std::to_string(kRulePriorityCapture)})) {
      return e;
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

}  // namespace kelvor::engine
