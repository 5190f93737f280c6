// The far side of the lab's normal uplink: a namespace behind the uplink's other end that
// stands for the internet as seen without the tunnel. Its kernel answers ping; it takes TCP
// connections on port 80 and records the host and path of each request (keeping the
// connection open, as a download server would); it records the size of every UDP datagram
// on 9; and it notes the destination port of every UDP datagram that arrives, listened on or
// not (those to the one-shot ports from kOneShotPort on are counted as well).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/routes/netns_lab.h"

namespace kelvor::testlab {

class UplinkServer {
 public:
  static constexpr const char* kAddress = "203.0.113.9";
  static constexpr uint16_t kHttpPort = 80;
  static constexpr uint16_t kDatagramPort = 9;
  static constexpr uint16_t kOneShotPort = 20000;
  static constexpr int kOneShotPorts = 1000;

  UplinkServer() = default;
  UplinkServer(const UplinkServer&) = delete;
  UplinkServer& operator=(const UplinkServer&) = delete;
  ~UplinkServer() { stop(); }

  // Starts serving inside namespace ns (which must already hold kAddress); answers once every
  // socket is bound, or with what failed.
  std::string start(NetnsLab& lab, const std::string& ns) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    std::promise<std::string> ready;
    auto bound = ready.get_future();
    thread_ = lab.startIn(ns, [this, &ready](bool entered) {
      if (!entered) {
        ready.set_value("cannot enter the uplink's namespace");
        return;
      }
      serve(ready);
    });
    return bound.get();
  }

  void stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
  }

  // Waits until a request for host+path arrived ("host/path"); false at the limit.
  bool waitRequest(const std::string& hostPath, std::chrono::milliseconds limit) {
    return waitFor([&] { return requests_.count(hostPath) > 0; }, limit);
  }
  bool sawRequest(const std::string& hostPath) {
    std::lock_guard lock(mu_);
    return requests_.count(hostPath) > 0;
  }
  // Waits until a datagram of exactly this size arrived on the datagram port.
  bool waitDatagram(size_t size, std::chrono::milliseconds limit) {
    return waitFor([&] { return datagrams_.count(size) > 0; }, limit);
  }
  // Waits until a datagram to this port arrived (any port: none needs a socket).
  bool waitPort(uint16_t port, std::chrono::milliseconds limit) {
    return waitFor([&] { return ports_.count(port) > 0; }, limit);
  }
  bool sawPort(uint16_t port) {
    std::lock_guard lock(mu_);
    return ports_.count(port) > 0;
  }
  // Waits until `count` one-shot datagrams arrived; answers how many did.
  int waitOneShots(int count, std::chrono::milliseconds limit) {
    waitFor([&] { return oneShots_ >= count; }, limit);
    std::lock_guard lock(mu_);
    return oneShots_;
  }

 private:
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }

  static sockaddr_in at(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kAddress, &a.sin_addr);
    return a;
  }

  void serve(std::promise<std::string>& ready) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A raw socket sees a copy of every UDP datagram this namespace receives, so the one-shot
    // ports need no socket each.
    int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in http = at(kHttpPort), dgram = at(kDatagramPort);
    int big = 1 << 20;
    ::setsockopt(datagrams, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (listener < 0 || datagrams < 0 || raw < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&http), sizeof http) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::bind(datagrams, reinterpret_cast<sockaddr*>(&dgram), sizeof dgram) != 0) {
      ready.set_value(std::string("uplink server sockets: ") + std::strerror(errno));
      for (int fd : {listener, datagrams, raw}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    ready.set_value("");
    std::map<int, std::string> conns;  // accepted connection: what it sent so far
    std::vector<char> buf(65536);
    for (;;) {
      std::vector<pollfd> fds{
          {stopFd_, POLLIN, 0}, {listener, POLLIN, 0}, {datagrams, POLLIN, 0}, {raw, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.first, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns[c];
      }
      if (fds[2].revents & POLLIN) {
        ssize_t n = ::recv(datagrams, buf.data(), buf.size(), 0);
        std::lock_guard lock(mu_);
        if (n >= 0) datagrams_[static_cast<size_t>(n)]++;
        cv_.notify_all();
      }
      if (fds[3].revents & POLLIN) countDatagram(raw, buf);
      for (size_t i = 4; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        int c = fds[i].fd;
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::close(c);
          conns.erase(c);
          continue;
        }
        conns[c].append(buf.data(), static_cast<size_t>(n));
        recordRequest(conns[c]);
      }
    }
    for (const auto& c : conns) ::close(c.first);
    for (int fd : {listener, datagrams, raw}) ::close(fd);
  }

  void countDatagram(int raw, std::vector<char>& buf) {
    ssize_t n = ::recv(raw, buf.data(), buf.size(), 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) return;
    const auto* ip = reinterpret_cast<const iphdr*>(buf.data());
    size_t hl = ip->ihl * 4u;
    if (static_cast<size_t>(n) < hl + sizeof(udphdr)) return;
    udphdr udp;
    std::memcpy(&udp, buf.data() + hl, sizeof udp);
    int port = ntohs(udp.dest);
    std::lock_guard lock(mu_);
    ports_[port]++;
    if (port >= kOneShotPort && port < kOneShotPort + kOneShotPorts) oneShots_++;
    cv_.notify_all();
  }

  // Once a request's head is complete: "host/path" from its request line and Host header.
  void recordRequest(std::string& sent) {
    size_t end = sent.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string head = sent.substr(0, end + 2);
    sent.erase(0, end + 4);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    size_t h = head.find("\r\nHost: ");
    if (sp1 == std::string::npos || sp2 == std::string::npos || h == std::string::npos) return;
    size_t he = head.find("\r\n", h + 2);
    std::string host = head.substr(h + 8, he - h - 8);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::lock_guard lock(mu_);
    requests_[host + path]++;
    cv_.notify_all();
  }

  std::thread thread_;
  int stopFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> requests_;  // guarded by mu_
  std::map<size_t, int> datagrams_;      // guarded by mu_
  std::map<int, int> ports_;             // guarded by mu_
  int oneShots_ = 0;                     // guarded by mu_
};

}  // namespace kelvor::testlab
