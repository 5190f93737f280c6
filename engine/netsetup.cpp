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

// UDP segmentation offload is younger than some system headers.
constexpr unsigned long kTunUso4 = 0x20, kTunUso6 = 0x40;

std::string family(bool v6) {
  return v6 ? "-6" : "-4";
}

}  // namespace

Result<TunAdapter> openTun(const std::string& name, bool offloads, int queues) {
  TunAdapter t;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::format("open /dev/net/tun: %s", strerror(errno));
  unsigned features = 0;
  if (ioctl(fd, TUNGETFEATURES, &features) < 0) features = 0;
  t.vnet = offloads && (features & IFF_VNET_HDR);
  bool multi = queues > 1 && (features & IFF_MULTI_QUEUE);
  ifreq ifr{};
  ifr.ifr_flags =
      short(IFF_TUN | IFF_NO_PI | (t.vnet ? IFF_VNET_HDR : 0) | (multi ? IFF_MULTI_QUEUE : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    close(fd);
    return Error::format("create adapter %s: %s", name.c_str(), strerror(e));
  }
  t.fds.push_back(fd);
  if (t.vnet) {
    int size = 10;  // the legacy header, which is what the frame code reads
    unsigned long tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
      // Frames would carry a header of another size than the frame code reads.
      close(fd);
      return Error::format("adapter %s: set the frame header size: %s", name.c_str(),
                           strerror(errno));
    }
    if (ioctl(fd, TUNSETOFFLOAD, tcp | kTunUso4 | kTunUso6) == 0) {
      t.tso = t.uso = true;
    } else if (ioctl(fd, TUNSETOFFLOAD, tcp) == 0) {
      t.tso = true;
    }
    // With the header but no segmentation, frames still carry it; that costs nothing and
    // keeps one frame format.
  }
  // Further queues attach to the adapter just made; one that cannot leaves fewer queues.
  for (int i = 1; multi && i < queues; i++) {
    int q = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (q < 0) break;
    if (ioctl(q, TUNSETIFF, &ifr) < 0) {
      close(q);
      break;
    }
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
