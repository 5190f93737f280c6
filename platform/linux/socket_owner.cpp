/*
 * Finds the user who owns the far end of a local TCP connection by asking the kernel's socket
 * diagnostics over netlink for the peer's own socket by its exact addresses and ports. Both
 * addresses are parsed to binary form, one request is sent and one reply is read. The first
 * message in that reply decides: a matching live socket yields its uid, and anything else ends in
 * the no-connection error.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvor::platform {

namespace {

// TCP states as the kernel numbers them.
constexpr uint8_t kTimeWait = 6;
constexpr uint8_t kClose = 7;

// bytes holds 4 bytes for IPv4, with the rest left zero, or 16 for IPv6, in network order as
// inet_pton writes them; family stays 0 until parsing succeeds.
struct Address {
  int family = 0;
  unsigned char bytes[16] = {};
};

bool parseAddress(const std::string& text, Address& out) {
  if (::inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

Result<UserId> tcpPeerOwner(const std::string& localAddr, int localPort,
                            const std::string& peerAddr, int peerPort) {
  Address local, peer;
  // Mixed families, such as an IPv4 local address with an IPv6 peer, and ports outside 1..65535
  // get the same no-connection error, since no socket could match them.
  if (!parseAddress(localAddr, local) || !parseAddress(peerAddr, peer) ||
      local.family != peer.family || localPort <= 0 || localPort > 65535 || peerPort <= 0 ||
      peerPort > 65535) {
    return Error::format("socket owner: no connection between %s:%d and %s:%d", localAddr.c_str(),
                         localPort, peerAddr.c_str(), peerPort);
  }
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Error::format("open socket diagnostics: %s", std::strerror(errno));
  // A one-second receive timeout keeps a missing reply from blocking the caller indefinitely.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The peer's own socket: seen from there, its address is the source and ours the
  // destination. An exact lookup, so the kernel answers for that one socket or not at all.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the request filters no state out; states are judged on the reply
  // below.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(peerPort));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(localPort));
  // All 16 bytes are copied; for IPv4 only the first four carry the address and the rest are zero.
  std::memcpy(msg.req.id.idiag_src, peer.bytes, sizeof peer.bytes);
  std::memcpy(msg.req.id.idiag_dst, local.bytes, sizeof local.bytes);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    Error err = Error::format("query socket diagnostics: %s", std::strerror(errno));
    ::close(fd);
    return err;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, which may change it.
  int readErr = errno;
  ::close(fd);
  if (n < 0) return Error::format("read socket diagnostics: %s", std::strerror(readErr));
  // Only the first message can decide, because every check below either breaks or returns. A reply
  // of another type, such as a netlink error, ends the walk at once.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<size_t>(n));
       h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A socket no process holds any more (time-wait) reports no owner but root's id.
    if (m->idiag_inode == 0 || m->idiag_state == kTimeWait || m->idiag_state == kClose) break;
    size_t addrLen = local.family == AF_INET ? 4 : 16;
    // Ports are compared in network order against the request's own fields; addresses are compared
    // over 4 or 16 bytes by family.
    if (m->id.idiag_sport != msg.req.id.idiag_sport ||
        m->id.idiag_dport != msg.req.id.idiag_dport ||
        std::memcmp(m->id.idiag_src, peer.bytes, addrLen) != 0 ||
        std::memcmp(m->id.idiag_dst, local.bytes, addrLen) != 0) {
      break;
    }
    return static_cast<UserId>(m->idiag_uid);
  }
  return Error::format("socket owner: no connection from %s:%d to %s:%d", peerAddr.c_str(),
                       peerPort, localAddr.c_str(), localPort);
}

}  // namespace kelvor::platform
