#include "wireguard/linux/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvor::wg {

static Error setMtu(const std::string& name, int mtu) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error::format("socket: %s", strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int r = ioctl(s, SIOCSIFMTU, &ifr);
  int e = errno;
  ::close(s);
  if (r != 0) return Error::format("set MTU of %s: %s", name.c_str(), strerror(e));
  return {};
}

Result<std::unique_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error::make("invalid interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::format("open /dev/net/tun: %s", strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Error::format("create TUN %s: %s", name.c_str(), strerror(e));
  }
  if (Error err = setMtu(ifr.ifr_name, mtu)) {
    ::close(fd);
    return err;
  }
  int index = static_cast<int>(if_nametoindex(ifr.ifr_name));
  int links = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = RTMGRP_LINK;
  if (links < 0 || bind(links, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0) {
    int e = errno;
    if (links >= 0) ::close(links);
    ::close(fd);
    return Error::format("link events: %s", strerror(e));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    ::close(links);
    return Error::format("eventfd: %s", strerror(errno));
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake, links, index, ifr.ifr_name));
}

LinuxTun::~LinuxTun() {
  close();
  ::close(fd_);
  ::close(wake_);
  ::close(links_);
}

bool LinuxTun::interfaceRemoved() {
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(links_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      // Lost events (ENOBUFS): ask the system directly.
      if (errno == ENOBUFS) return if_nametoindex(name_.c_str()) != static_cast<unsigned>(index_);
      return false;
    }
    if (n == 0) return false;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_DELLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      if (info->ifi_index == index_) return true;
    }
  }
}

Result<size_t> LinuxTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) {
  size_t want = std::min(bufs.size(), sizes.size());
  size_t got = 0;
  while (got < want) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return kFileClosed();
    }
    auto b = bufs[got];
    if (b.size() <= offset) return Error::make("read buffer too small");
    ssize_t n = ::read(fd_, b.data() + offset, b.size() - offset);
    if (n >= 0) {
      sizes[got++] = static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Error::format("read %s: %s", name_.c_str(), strerror(errno));
    if (got > 0) break;  // hand over what is there rather than wait for more
    pollfd p[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {links_, POLLIN, 0}};
    if (poll(p, 3, -1) < 0 && errno != EINTR)
      return Error::format("poll %s: %s", name_.c_str(), strerror(errno));
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || (p[2].revents && interfaceRemoved()))
      return Error::format("interface %s is gone", name_.c_str());
  }
  return got;
}

Result<size_t> LinuxTun::write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  size_t written = 0;
  for (auto b : bufs) {
    if (b.size() <= offset) continue;
    for (;;) {
      ssize_t n = ::write(fd_, b.data() + offset, b.size() - offset);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 100);
        std::lock_guard lock(mu_);
        if (closed_) return kFileClosed();
        continue;
      }
      // A packet the kernel refuses (malformed for it) is dropped; the others still go.
      if (errno == EINVAL) break;
      return Error::format("write %s: %s", name_.c_str(), strerror(errno));
    }
    written++;
  }
  return written;
}

Result<int> LinuxTun::mtu() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error::format("socket: %s", strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  int r = ioctl(s, SIOCGIFMTU, &ifr);
  int e = errno;
  ::close(s);
  if (r != 0) return Error::format("MTU of %s: %s", name_.c_str(), strerror(e));
  return ifr.ifr_mtu;
}

Result<AdapterEvent> LinuxTun::nextEvent() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return kFileClosed();
    if (!announced_) {
      announced_ = true;
      return AdapterEvent::kUp;
    }
  }
  pollfd p{wake_, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return kFileClosed();
}

Error LinuxTun::close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return {};
}

}  // namespace kelvor::wg
