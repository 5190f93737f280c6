// Fuzzes the reply matcher and the DNS reader with arbitrary packets against an open echo
// request and an open DNS query. The input is tried as it stands and as the payload of a valid
// IPv4 header from the server or a resolver, so the fuzzer reaches the ICMP and DNS checks
// without having to find a header checksum.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/routetest/packets.h"

using namespace kelvor;
using namespace kelvor::routetest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const IPv4 src{10, 66, 66, 2}, server{10, 66, 66, 1};
  static const Bytes nonce(16, 0x33);
  auto now = std::chrono::steady_clock::now();
  std::vector<probeRequest> reqs(2);
  reqs[0] = {echoRequest(src, server, 1, 60, nonce), server, kProtoICMP, 1, nonce};
  reqs[1] = {dnsRequest(src, kResolverCloudflare, 201), kResolverCloudflare, kProtoUDP, 201};
  reqs[0].sent = reqs[1].sent = now;
  std::span<const uint8_t> in(data, size);
  (void)acceptReply(in, src, reqs, now, std::chrono::milliseconds(1500));
  (void)decodeDNS(in);
  if (size < 1 || size > 1500) return 0;
  bool udp = data[0] & 1;
  Bytes pkt = ipv4Packet(udp ? kResolverCloudflare : server, src, udp ? kProtoUDP : kProtoICMP,
                         in.subspan(1));
  reqs[0].received = reqs[1].received = false;
  (void)acceptReply(pkt, src, reqs, now, std::chrono::milliseconds(1500));
  return 0;
}
