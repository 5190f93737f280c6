// kelvor-wg [-f] INTERFACE: creates the TUN interface INTERFACE, runs our WireGuard device on
// it and serves the configuration protocol on /var/run/wireguard/INTERFACE.sock, so that
// wireguard-tools ("wg show", "wg set") manage it. Without -f it detaches once the socket is
// ready. It ends when the interface is removed or on SIGTERM/SIGINT, removing its socket.
//
// --rekey-after=SECONDS shortens the rekey time, for network labs that must see a rekey.
// --offloads=off keeps every packet whole between the adapter and the device, and every
// datagram a message of its own on the UDP socket, as on a system without virtio headers on TUN
// or coalesced UDP receives (labs compare both ways).
// --short-queue=off reads every packet from one adapter queue and receives every datagram on one
// socket; by default short packets other than TCP (game datagrams, DNS, pings) have an adapter
// queue, and short datagrams (game packets, handshakes, acknowledgements) a socket on the same
// port, each with a thread of its own, so they never wait behind a bulk transfer.
// --crypto-threads=N seals and opens batches on N threads besides the reading ones (default: one
// fewer than the cores).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/log.h"
#include "wireguard/device.h"
#include "wireguard/linux/tun.h"
#include "wireguard/linux/uapi_server.h"
#include "wireguard/linux/udp_bind.h"

namespace {

using namespace kelvor;
using namespace kelvor::wg;

constexpr char kSocketDir[] = "/var/run/wireguard";
constexpr int kDefaultMtu = 1420;

void usage() {
  std::fprintf(stderr,
               "usage: kelvor-wg [-f/--foreground] [--rekey-after=SECONDS] [--offloads=on|off] "
               "[--short-queue=on|off] [--crypto-threads=N] "
               "INTERFACE-NAME\n");
}

// Interface names become file names; only the characters an interface name may hold are
// accepted, so no name can reach outside the socket folder.
bool validName(const std::string& n) {
  if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
          c == '=' || c == '+'))
      return false;
  return true;
}

int run(const std::string& name, Limits limits, bool offloads, bool shortQueue, int cryptoThreads,
        int readyFd) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  sigaddset(&sigs, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // threads started below inherit the mask

  auto tun = LinuxTun::create(name, kDefaultMtu, offloads, shortQueue);
  if (!tun.ok()) {
    logf("kelvor-wg: %s", tun.error().message().c_str());
    return 1;
  }
  logf("(%s) segmentation offload: %s", name.c_str(),
       !(*tun)->virtioHeaders() ? "off"
       : (*tun)->udpOffload()   ? "TCP and UDP"
       : (*tun)->tcpOffload()   ? "TCP"
                                : "merging only");
  bool tunShort = (*tun)->hasShortQueue();
  DeviceOptions opts;
  opts.limits = limits;
  opts.cryptoThreads = cryptoThreads;
  opts.log = [name](const std::string& line) { logf("(%s) %s", name.c_str(), line.c_str()); };
  auto bind = std::make_unique<UdpBind>(false, std::string(), offloads, shortQueue);
  UdpBind* udp = bind.get();
  Device device(std::move(*tun), std::move(bind), opts);
  if (Error err = device.up()) {
    logf("kelvor-wg: bring up %s: %s", name.c_str(), err.message().c_str());
    return 1;
  }
  logf("(%s) coalesced UDP receive: %s", name.c_str(), udp->coalescing() ? "on" : "off");
  logf("(%s) short packet queues: adapter %s, UDP %s", name.c_str(), tunShort ? "on" : "off",
       udp->shortQueueOpen() ? "on" : "off");
  mkdir(kSocketDir, 0755);
  auto server = UapiServer::start(device, std::string(kSocketDir) + "/" + name + ".sock");
  if (!server.ok()) {
    logf("kelvor-wg: %s", server.error().message().c_str());
    return 1;
  }
  logf("(%s) device started", name.c_str());
  if (readyFd >= 0) {
    (void)!write(readyFd, "1", 1);
    close(readyFd);
  }

  std::thread signals([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig != SIGUSR2) logf("(%s) received signal %d, shutting down", name.c_str(), sig);
    device.close();
  });
  device.wait();
  logf("(%s) shutting down", name.c_str());
  (*server)->stop();
  device.close();
  // Wake the signal thread if it is still waiting.
  pthread_kill(signals.native_handle(), SIGUSR2);
  signals.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = std::getenv("WG_PROCESS_FOREGROUND") != nullptr &&
                    std::string(std::getenv("WG_PROCESS_FOREGROUND")) == "1";
  std::string name;
  kelvor::wg::Limits limits;
  bool offloads = true, shortQueue = true;
  int cryptoThreads = -1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (a.rfind("--rekey-after=", 0) == 0) {
      int secs = std::atoi(a.c_str() + 14);
      if (secs <= 0) {
        usage();
        return 2;
      }
      limits.rekeyAfterTime = std::chrono::seconds(secs);
    } else if (a.rfind("--crypto-threads=", 0) == 0) {
      cryptoThreads = std::atoi(a.c_str() + 17);
      if (cryptoThreads < 0 || cryptoThreads > 64) {
        usage();
        return 2;
      }
    } else if (a == "--offloads=off" || a == "--offloads=on") {
      offloads = a == "--offloads=on";
    } else if (a == "--short-queue=off" || a == "--short-queue=on") {
      shortQueue = a == "--short-queue=on";
    } else if (name.empty() && !a.empty() && a[0] != '-') {
      name = a;
    } else {
      usage();
      return 2;
    }
  }
  if (name.empty()) {
    usage();
    return 2;
  }
  if (!validName(name)) {
    std::fprintf(stderr, "kelvor-wg: invalid interface name\n");
    return 2;
  }
  // SIGUSR2 only wakes the signal thread at the end; it must not kill the process.
  signal(SIGUSR2, [](int) {});
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, nullptr);

  if (foreground) return run(name, limits, offloads, shortQueue, cryptoThreads, -1);

  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid > 0) {
    close(ready[1]);
    char c;
    // The parent reports success only once the child serves its socket.
    bool ok = read(ready[0], &c, 1) == 1;
    return ok ? 0 : 1;
  }
  close(ready[0]);
  setsid();
  // Detached from the terminal: the standard streams must not hold a caller's pipe open.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  return run(name, limits, offloads, shortQueue, cryptoThreads, ready[1]);
}
