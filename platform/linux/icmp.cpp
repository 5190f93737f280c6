// ICMP echo on Linux: a raw ICMP socket when the process may open one (root or CAP_NET_RAW),
// else a datagram ICMP socket where net.ipv4.ping_group_range allows it. A raw socket also
// sees echoes meant for other sockets, so a reply counts only when identifier, sequence and
// payload all match what this call sent.
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace kelvor::platform {

namespace {

using std::chrono::steady_clock;

constexpr int kMaxPayload = 65500;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kFragNeeded = 4;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;

std::atomic<uint16_t> nextSequence{1};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

Error sysError(const char* what, int err) {
  return Error::format("%s: %s", what, strerror(err));
}

// Opens the socket; raw first, the unprivileged datagram kind when raw is not permitted.
Result<int> openSocket(bool* raw) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    *raw = true;
    // Only echo replies and the error reports that may quote our echo are of interest.
    struct icmp_filter filter;
    filter.data = ~((1u << kEchoReply) | (1u << kUnreachable) | (1u << kTimeExceeded));
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return fd;
  }
  int rawErr = errno;
  if (rawErr != EPERM && rawErr != EACCES) return sysError("open icmp socket", rawErr);
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return sysError("open icmp socket", errno);
  *raw = false;
  return fd;
}

enum class Match { kNone, kReply, kTooBig, kOtherError };

// Looks at one received message. Raw sockets deliver the IP header first; datagram sockets
// start at the ICMP header and have already checked the identifier.
Match classify(const uint8_t* p, size_t n, bool raw, uint16_t id, uint16_t seq,
               const std::vector<uint8_t>& payload) {
  if (raw) {
    if (n < 20) return Match::kNone;
    size_t ihl = (p[0] & 0x0f) * 4u;
    if (ihl < 20 || n < ihl) return Match::kNone;
    p += ihl;
    n -= ihl;
  }
  if (n < 8) return Match::kNone;
  uint8_t type = p[0];
  if (type == kEchoReply) {
    if ((raw && be16(p + 4) != id) || be16(p + 6) != seq) return Match::kNone;
    if (n - 8 != payload.size() || memcmp(p + 8, payload.data(), payload.size()) != 0) {
      return Match::kNone;
    }
    return Match::kReply;
  }
  if (!raw || (type != kUnreachable && type != kTimeExceeded)) return Match::kNone;
  // An error report quotes the offending IP header and the first 8 bytes of our echo.
  const uint8_t* q = p + 8;
  size_t qn = n - 8;
  if (qn < 20) return Match::kNone;
  size_t qihl = (q[0] & 0x0f) * 4u;
  if (qihl < 20 || qn < qihl + 8 || q[9] != IPPROTO_ICMP) return Match::kNone;
  const uint8_t* echo = q + qihl;
  if (echo[0] != kEchoRequest || be16(echo + 4) != id || be16(echo + 6) != seq) {
    return Match::kNone;
  }
  if (type == kUnreachable && p[1] == kFragNeeded) return Match::kTooBig;
  return Match::kOtherError;
}

}  // namespace

Result<std::chrono::microseconds> pingSized(std::string_view address, int size, bool dontFragment,
                                            std::chrono::milliseconds timeout) {
  struct sockaddr_in dst {};
  dst.sin_family = AF_INET;
  std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), &dst.sin_addr) != 1) return Error::make("IPv4 only");
  if (size < 0 || size > kMaxPayload) return Error::format("invalid echo size %d", size);

  bool raw = false;
  auto opened = openSocket(&raw);
  if (!opened.ok()) return opened.error();
  Fd fd(*opened);

  int ttl = 64;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    return sysError("set ttl", errno);
  }
  int pmtu = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) != 0) {
    return sysError("set don't-fragment", errno);
  }

  std::vector<uint8_t> payload(static_cast<size_t>(size));
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
  for (size_t i = 0; i < payload.size(); i++) payload[i] = kAlphabet[i % 26];

  uint16_t id = 0;
  randomFill(&id, sizeof id);
  uint16_t seq = nextSequence.fetch_add(1);
  std::vector<uint8_t> packet(8 + payload.size());
  packet[0] = kEchoRequest;
  packet[4] = static_cast<uint8_t>(id >> 8);
  packet[5] = static_cast<uint8_t>(id);
  packet[6] = static_cast<uint8_t>(seq >> 8);
  packet[7] = static_cast<uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), packet.begin() + 8);
  uint16_t sum = checksum(packet.data(), packet.size());
  packet[2] = static_cast<uint8_t>(sum >> 8);
  packet[3] = static_cast<uint8_t>(sum);

  // A datagram socket is connected, so that the kernel reports an error the path sends back
  // (a router's "fragmentation needed", an unreachable host) on this socket instead of dropping
  // it. A raw socket stays unconnected: it reads those reports itself, from any router.
  if (!raw && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0) {
    return sysError("connect icmp socket", errno);
  }
  auto start = steady_clock::now();
  ssize_t sent =
      ::sendto(fd.get(), packet.data(), packet.size(), 0,
               raw ? reinterpret_cast<const sockaddr*>(&dst) : nullptr, raw ? sizeof dst : 0);
  if (sent < 0) {
    if (errno == EMSGSIZE) return Error::make(kPacketTooBig);
    return sysError("send echo", errno);
  }

  // A reply carries the payload behind at most 60 bytes of IP header and 8 of ICMP; an error
  // report is shorter. Larger datagrams are someone else's and are cut off harmlessly.
  std::vector<uint8_t> buf(payload.size() + 128);
  auto deadline = start + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return Error::make("request timed out");
    struct pollfd pfd {
      fd.get(), POLLIN, 0
    };
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return sysError("wait for echo reply", errno);
    }
    if (pr == 0) continue;  // the loop head reports the time-out
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == EMSGSIZE) return Error::make(kPacketTooBig);
      if (errno == EHOSTUNREACH || errno == ENETUNREACH || errno == ECONNREFUSED ||
          errno == EPROTO) {
        return Error::make("no reply");  // an error report came back instead of a reply
      }
      return sysError("receive echo reply", errno);
    }
    auto took = steady_clock::now() - start;
    switch (classify(buf.data(), static_cast<size_t>(n), raw, id, seq, payload)) {
      case Match::kNone:
        continue;
      case Match::kTooBig:
        return Error::make(kPacketTooBig);
      case Match::kOtherError:
        return Error::make("no reply");
      case Match::kReply: {
        // Whole milliseconds, as the echo service of the system reports them; a reply inside
        // the first millisecond would otherwise read as no time at all.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
        if (ms.count() == 0) return std::chrono::microseconds(500);
        return std::chrono::duration_cast<std::chrono::microseconds>(ms);
      }
    }
  }
}

}  // namespace kelvor::platform
