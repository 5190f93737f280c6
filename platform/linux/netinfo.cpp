/*
 * Reads and changes Linux network state. Through rtnetlink it lists the IPv4 routes of the main
 * table and adds or deletes on-link routes; it also reports interface names, flags and addresses,
 * and finds which process listens on a loopback TCP port. changeRoute builds one RTM_NEWROUTE or
 * RTM_DELROUTE message and hands it to netlinkRequest, and ipv4Routes sends a dump request through
 * the same function and collects the answers. The listener lookups read socket inodes from
 * /proc/thread-self/net/tcp, then scan the /proc/<pid>/fd links for "socket:[inode]".
 */
#include "platform/netinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace kelvor::platform {

namespace {

// Closes its descriptor when the scope ends, so every early return releases the socket.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Error sysError(const char* what) {
  return Error::format("%s: %s", what, std::strerror(errno));
}

// One request on a fresh rtnetlink socket; `onMessage` sees every answer message of a dump.
// An acknowledged request without a dump returns once its acknowledgement arrives.
Error netlinkRequest(const void* req, size_t len,
                     const std::function<void(const nlmsghdr*)>& onMessage) {
  fdGuard s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (s.fd < 0) return sysError("open rtnetlink");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The kernel is addressed with nl_pid 0; the socket is never bound, so the kernel gives it a
  // port id when it sends.
  if (::sendto(s.fd, req, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return sysError("rtnetlink send");
  }
  // A dump can span several datagrams, each holding many messages, so reading goes on until
  // NLMSG_DONE or an error message ends it.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("rtnetlink receive");
    }
    // NLMSG_NEXT takes each message's aligned length off n, so NLMSG_OK stops at the end of what
    // this recv returned.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return Error();
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // An error message with code 0 is the acknowledgement that NLM_F_ACK asks for. A nonzero
        // code is a negative errno, so negating it lets strerror describe the refusal.
        if (e->error == 0) return Error();
        errno = -e->error;
        return sysError("rtnetlink");
      }
      if (onMessage) onMessage(h);
    }
  }
}

void addAttr(nlmsghdr* h, size_t cap, int type, const void* data, size_t len) {
  size_t at = NLMSG_ALIGN(h->nlmsg_len);
  size_t size = RTA_LENGTH(len);
  // Each attribute goes at the aligned end of the message, and one that would pass cap is left out
  // without notice. A 4-byte IPv4 address takes RTA_LENGTH(4) = 8 bytes.
  if (at + RTA_ALIGN(size) > cap) return;
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + at);
  a->rta_type = static_cast<unsigned short>(type);
  a->rta_len = static_cast<unsigned short>(size);
  std::memcpy(RTA_DATA(a), data, len);
  // The length grows by the aligned size, so the next attribute starts right after this one.
  h->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(size));
}

Error changeRoute(bool add, const std::string& alias, const std::string& prefix, uint32_t metric) {
  auto idx = interfaceIndex(alias);
  if (!idx) return Error::format("interface %s not found", alias.c_str());
  size_t slash = prefix.find('/');
  std::string addr = prefix.substr(0, slash);
  int bits = -1;
  const bool v6 = addr.find(':') != std::string::npos;
  unsigned char bytes[16] = {};
  if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), bytes) != 1) {
    return Error::format("invalid route prefix %s", prefix.c_str());
  }
  const int full = v6 ? 128 : 32;
  bits = full;
  if (slash != std::string::npos) {
    try {
      // stoi ignores trailing text, so "/8x" gives 8; text that is not a number throws and ends up
      // as -1, which the check below rejects.
      bits = std::stoi(prefix.substr(slash + 1));
    } catch (...) {
      bits = -1;
    }
  }
  if (bits < 0 || bits > full) return Error::format("invalid route prefix %s", prefix.c_str());
  struct {
    nlmsghdr h;
    rtmsg r;
    char attrs[128];
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  // With CREATE and REPLACE, adding a route that already exists replaces it instead of failing.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  req.r.rtm_family = v6 ? AF_INET6 : AF_INET;
  req.r.rtm_dst_len = static_cast<unsigned char>(bits);
  req.r.rtm_table = RT_TABLE_MAIN;
  req.r.rtm_protocol = RTPROT_STATIC;
  // IPv4 routes get link scope, meaning the destination is reached directly on the interface
  // without a gateway.
  req.r.rtm_scope = v6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  req.r.rtm_type = RTN_UNICAST;
  // A zero-length prefix is the default route, which carries no RTA_DST.
  if (bits > 0) addAttr(&req.h, sizeof req, RTA_DST, bytes, v6 ? 16 : 4);
  uint32_t oif = static_cast<uint32_t>(*idx);
  addAttr(&req.h, sizeof req, RTA_OIF, &oif, sizeof oif);
  addAttr(&req.h, sizeof req, RTA_PRIORITY, &metric, sizeof metric);
  Error err = netlinkRequest(&req, req.h.nlmsg_len, nullptr);
  if (err) {
    return Error::wrap(
        strformat("%s route %s on %s: ", add ? "add" : "delete", prefix.c_str(), alias.c_str()),
        err);
  }
  return Error();
}

// The inodes of the sockets listening on 127.0.0.1:port (several when they share the port).
std::vector<unsigned long> loopbackListenerInodes(uint16_t port) {
  // The calling thread's own network namespace, which may differ from the process's.
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[32];
  // For example, port 8080 gives "0100007F:1F90", with the port written as four uppercase hex
  // digits.
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::vector<unsigned long> out;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    // The fields are read in file order, and the tenth one is the socket inode.
    ls >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == want && state == "0A") out.push_back(inode);  // 0A: listening
  }
  return out;
}

bool processHoldsInode(ProcessId pid, unsigned long inode) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    // A socket link reads "socket:[N]", which fits in 64 bytes; a longer target is cut off and
    // cannot match.
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (want == target) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// Dumps the IPv4 routes and keeps the unicast ones of the main table. A route without RTA_DST is
// the default route, so destination starts as 0.0.0.0.
Result<std::vector<ipRoute>> ipv4Routes() {
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.rtm_family = AF_INET;
  std::vector<ipRoute> out;
  Error err = netlinkRequest(&req, req.h.nlmsg_len, [&out](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (r->rtm_type != RTN_UNICAST) return;
    // rtm_table holds only 8 bits; RTA_TABLE, when present, carries the full table id and
    // overrides it.
    uint32_t table = r->rtm_table;
    ipRoute route;
    route.prefixLength = r->rtm_dst_len;
    route.destination = "0.0.0.0";
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case RTA_TABLE:
          table = *static_cast<uint32_t*>(RTA_DATA(a));
          break;
        case RTA_OIF:
          route.interfaceIndex = *static_cast<int*>(RTA_DATA(a));
          break;
        case RTA_PRIORITY:
          route.metric = *static_cast<uint32_t*>(RTA_DATA(a));
          break;
        case RTA_DST: {
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text);
          route.destination = text;
          break;
        }
        default:
          break;
      }
    }
    if (table == RT_TABLE_MAIN) out.push_back(route);
  });
  if (err) return Error::wrap("read routes: ", err);
  return out;
}

Result<netInterface> interfaceByIndex(int index) {
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(index), name)) return sysError("interface");
  netInterface ni;
  ni.index = index;
  ni.alias = name;
  fdGuard s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return sysError("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IF_NAMESIZE - 1);
  if (::ioctl(s.fd, SIOCGIFFLAGS, &ifr) < 0) return sysError("interface flags");
  // up requires both flags: the interface is switched on (IFF_UP) and is running (IFF_RUNNING).
  ni.up = (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
  // An interface with IPv4 has its settings folder; Linux keeps no interface metric, so the
  // route's own metric decides alone.
  ni.ipv4 = ::access(("/proc/sys/net/ipv4/conf/" + ni.alias).c_str(), F_OK) == 0;
  return ni;
}

std::optional<int> interfaceIndex(const std::string& alias) {
  unsigned idx = ::if_nametoindex(alias.c_str());
  if (idx == 0) return std::nullopt;
  return static_cast<int>(idx);
}

Result<std::vector<std::string>> interfaceAddresses(const std::string& alias) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return sysError("list addresses");
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Entries without an address are skipped, and so are families other than IPv4 and IPv6 by the
    // else branch below.
    if (!a->ifa_addr || alias != a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

Error addOnLinkRoute(const std::string& alias, const std::string& prefix, uint32_t metric) {
  return changeRoute(true, alias, prefix, metric);
}

Error deleteOnLinkRoute(const std::string& alias, const std::string& prefix, uint32_t metric) {
  return changeRoute(false, alias, prefix, metric);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// closes on return, so the port is only known to have been free at that moment.
Result<uint16_t> freeLoopbackTCPPort() {
  fdGuard s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return sysError("controller socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 1) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return sysError("controller listener");
  }
  return ntohs(a.sin_port);
}

Result<std::optional<ProcessId>> loopbackListenerProcess(uint16_t port) {
  auto inodes = loopbackListenerInodes(port);
  // When nothing listens, the result is an empty optional rather than an error.
  if (inodes.empty()) return std::optional<ProcessId>();
  DIR* d = ::opendir("/proc");
  if (!d) return sysError("list processes");
  std::optional<ProcessId> owner;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Skips entries that are not purely a number, such as "self".
    if (*end != 0 || pid == 0) continue;
    // The first process holding inodes[0] becomes the candidate; the check below then requires it
    // to hold every listening socket on the port.
    if (processHoldsInode(static_cast<ProcessId>(pid), inodes[0])) {
      owner = static_cast<ProcessId>(pid);
      break;
    }
  }
  ::closedir(d);
  // A port shared with a socket of another process has no single owner.
  if (owner) {
    for (unsigned long inode : inodes) {
      if (!processHoldsInode(*owner, inode)) return std::optional<ProcessId>();
    }
  }
  return owner;
}

// True only when pid holds every socket listening on the port, and false when none listen.
Result<bool> processHoldsLoopbackListener(ProcessId pid, uint16_t port) {
  auto inodes = loopbackListenerInodes(port);
  if (inodes.empty()) return false;
  for (unsigned long inode : inodes) {
    if (!processHoldsInode(pid, inode)) return false;
  }
  return true;
}

}  // namespace kelvor::platform
