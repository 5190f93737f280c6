// The adapter library's C interface over our device (see dll_abi.h). Built as a shared
// library only: nothing but the functions below leaves it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "wireguard/device.h"
#include "wireguard/dll_abi.h"
#include "wireguard/linux_tun.h"
#include "wireguard/uapi_server.h"
#include "wireguard/udp_bind.h"

// Each interface function below carries this, so it is exported under its unmangled C name
// whatever the library's default visibility is.
#define KELVOR_WG_EXPORT extern "C" __attribute__((visibility("default")))

// Owns the device and the configuration server started on it; members are destroyed in reverse
// order, so server goes before the device it was started on.
struct KelvorWgAdapter {
  std::unique_ptr<kelvor::wg::Device> device;
  std::unique_ptr<kelvor::wg::UapiServer> server;
};

namespace {

// Truncates to errLen - 1 characters and NUL-terminates; a null buffer or zero length leaves it
// untouched, and "%s" keeps percent signs in a message from being read as a format.
void setErr(char* err, size_t errLen, const std::string& text) {
  if (err && errLen) std::snprintf(err, errLen, "%s", text.c_str());
}

// The whole "get" exchange has this long: a reader polls the counters every second, and a
// device that accepts and never answers must not hold it.
constexpr std::chrono::milliseconds kExchangeLimit{500};

// One "get" exchange over the configuration socket.
bool uapiGet(const char* path, std::string& answer, std::string& why) {
  // One deadline for the whole exchange: each poll below waits only for what is left of it, so a
  // device that trickles bytes cannot stretch the exchange.
  const auto end = std::chrono::steady_clock::now() + kExchangeLimit;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // Bounds connecting to a full backlog and sending; the reads below wait on the deadline.
  timeval tv{0, static_cast<suseconds_t>(kExchangeLimit.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path of exactly its size is refused too.
  if (std::strlen(path) >= sizeof sa.sun_path) {
    ::close(fd);
    why = "socket path too long";
    return false;
  }
  std::strcpy(sa.sun_path, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    why = std::string("open adapter: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The request is the line get=1 ended by an empty line; sizeof req - 1 leaves out the string's
  // NUL, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
  const char req[] = "get=1\n\n";
  if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
    why = std::string("read configuration: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  char buf[4096];
  while (answer.find("\n\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // With no time left the poll is skipped and the exchange counts as timed out; an interrupted
    // poll is retried with the remaining time recomputed.
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::close(fd);
      why =
          "read configuration: no answer within " + std::to_string(kExchangeLimit.count()) + " ms";
      return false;
    }
    // A poll error or a closed connection ends the loop early; whatever arrived is then judged by
    // the errno=0 check below.
    ssize_t n = ready > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.find("errno=0\n") == std::string::npos) {
    why = "read configuration: bad answer";
    return false;
  }
  return true;
}

}  // namespace

KELVOR_WG_EXPORT uint32_t KelvorWgVersion(void) {
  return KELVOR_WG_VERSION;
}

KELVOR_WG_EXPORT KelvorWgAdapter* KelvorWgCreateAdapter(const char* name, int mtu,
                                                        const char* socketPath, char* err,
                                                        size_t errLen) {
  using namespace kelvor::wg;
  // Short packets get an adapter queue and a socket of their own, so game traffic never waits
  // behind a download that fills the tunnel.
  auto tun = LinuxTun::create(name, mtu, true, true);
  if (!tun.ok()) {
    setErr(err, errLen, tun.error().message());
    return nullptr;
  }
  auto a = std::make_unique<KelvorWgAdapter>();
  a->device = std::make_unique<Device>(std::move(*tun),
                                       std::make_unique<UdpBind>(false, std::string(), true, true));
  if (kelvor::Error e = a->device->up()) {
    setErr(err, errLen, e.message());
    return nullptr;
  }
  auto server = UapiServer::start(*a->device, socketPath);
  if (!server.ok()) {
    setErr(err, errLen, server.error().message());
    return nullptr;
  }
  a->server = std::move(*server);
  // Ownership passes to the caller, who ends it with KelvorWgFreeAdapter.
  return a.release();
}

KELVOR_WG_EXPORT int KelvorWgSetConfiguration(KelvorWgAdapter* a, const char* set, char* err,
                                              size_t errLen) {
  // a must come from KelvorWgCreateAdapter; returns 1 with the device's message on failure, 0 on
  // success.
  if (kelvor::Error e = a->device->ipcSet(set)) {
    setErr(err, errLen, e.message());
    return 1;
  }
  return 0;
}

KELVOR_WG_EXPORT void KelvorWgWait(KelvorWgAdapter* a) {
  a->device->wait();
}

KELVOR_WG_EXPORT void KelvorWgShutdown(KelvorWgAdapter* a) {
  // Closes only the device; the configuration server stays until KelvorWgFreeAdapter stops it.
  a->device->close();
}

KELVOR_WG_EXPORT void KelvorWgFreeAdapter(KelvorWgAdapter* a) {
  if (!a) return;
  if (a->server) a->server->stop();
  a->device->close();
  delete a;
}

KELVOR_WG_EXPORT int KelvorWgReadFirstPeer(const char* socketPath, KelvorWgPeerCounters* out,
                                           char* err, size_t errLen) {
  std::string answer, why;
  if (!uapiGet(socketPath, answer, why)) {
    setErr(err, errLen, why);
    return 1;
  }
  *out = KelvorWgPeerCounters{};
  bool first = true;
  int64_t sec = 0, nsec = 0;
  size_t pos = 0;
  while (pos < answer.size()) {
    size_t nl = answer.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string line = answer.substr(pos, nl - pos);
    pos = nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    // Each public_key line starts a new peer; only the first one's counters are kept, while later
    // ones just add to peerCount.
    if (k == "public_key") {
      out->peerCount++;
      first = out->peerCount == 1;
      continue;
    }
    // Lines before any public_key belong to the interface and are skipped, as are the lines of
    // later peers.
    if (out->peerCount == 0 || !first) continue;
    if (k == "rx_bytes") out->rxBytes = std::strtoull(v.c_str(), nullptr, 10);
    if (k == "tx_bytes") out->txBytes = std::strtoull(v.c_str(), nullptr, 10);
    if (k == "last_handshake_time_sec") sec = std::strtoll(v.c_str(), nullptr, 10);
    if (k == "last_handshake_time_nsec") nsec = std::strtoll(v.c_str(), nullptr, 10);
  }
  // Seconds between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 11644473600;
  // Example: sec 1 and nsec 250 give (1 + 11644473600) * 10,000,000 + 2 = 116444736010000002; the
  // division drops the part below 100 ns.
  out->lastHandshake = (sec == 0 && nsec == 0) ? 0 : (sec + kEpochDelta) * 10'000'000 + nsec / 100;
  return 0;
}
