/*
 * Lab helpers: add builds a device over a memory adapter and a recording bind sharing the lab's
 * clocks, connect configures a peer through the text interface, deliver checks one packet end to
 * end, and get reads one key from the configuration dump. Nodes must be added before they are
 * connected, since endpoint() needs the port that add fills in.
 */
#include "wireguard/test_lab.h"

#include <arpa/inet.h>

#include <sstream>

namespace kelvor::wg::testing {

Bytes ipv4Packet(const std::string& src, const std::string& dst, size_t payloadSize, uint8_t fill) {
  // 40 payload bytes give 60 in all, so p[2] is 0 and p[3] is 60; the header checksum stays zero.
  Bytes p(20 + payloadSize, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = p[5] = 0;
  p[6] = 0x40;
  p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  inet_pton(AF_INET, src.c_str(), &p[12]);
  inet_pton(AF_INET, dst.c_str(), &p[16]);
  return p;
}

Lab::~Lab() {
  for (auto& n : nodes_) n->dev->close();
}

Node& Lab::add(const std::string& tunnelIp, Limits limits, DeviceOptions opts, bool shortQueue) {
  auto n = std::make_unique<Node>();
  auto tun = std::make_unique<MemoryPacketDevice>("kelvor-test", 1420);
  auto bind = std::make_unique<RecordingBind>(shortQueue);
  n->tun = tun.get();
  n->bind = bind.get();
  n->tunnelIp = tunnelIp;
  opts.clock = &clock;
  opts.wallClock = &wall;
  opts.limits = limits;
  opts.timerThread = false;
  n->dev = std::make_unique<Device>(std::move(tun), std::move(bind), opts);
  EXPECT_FALSE(n->dev->ipcSet("private_key=" + keyToHex(n->priv) + "\nlisten_port=0\n"));
  EXPECT_FALSE(n->dev->up());
  // Read only after up(), since listen_port=0 lets the system pick the port.
  n->port = n->dev->listenPort();
  nodes_.push_back(std::move(n));
  return *nodes_.back();
}

void Lab::connect(Node& a, Node& b, const std::string& allowed, const std::string& extra) {
  std::string text = "public_key=" + keyToHex(b.pub) + "\nendpoint=" + b.endpoint() +
                     "\nallowed_ip=" + (allowed.empty() ? b.tunnelIp + "/32" : allowed) + "\n" +
                     extra;
  Error err = a.dev->ipcSet(text);
  EXPECT_FALSE(err) << err.message();
}

bool Lab::deliver(Node& a, Node& b, size_t payload) {
  Bytes p = ipv4Packet(a.tunnelIp, b.tunnelIp, payload, static_cast<uint8_t>(payload));
  a.tun->send(p);
  auto got = b.tun->receive(std::chrono::seconds(5));
  return got && *got == p;
}

std::string Lab::get(Node& n, const std::string& key, size_t peer) {
  std::istringstream in(n.dev->ipcGet());
  std::string line;
  size_t seen = 0;
  bool inPeer = false;
  while (std::getline(in, line)) {
    // Each public_key line opens a peer section, and only section number peer matches; lines
    // before any peer (seen still 0) are device keys, such as listen_port.
    if (line.rfind("public_key=", 0) == 0) inPeer = seen++ == peer;
    if ((inPeer || seen == 0) && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace kelvor::wg::testing
