// Fuzzes the reply matcher and the DNS reader with arbitrary packets against an echo request
// and a DNS query that are both open.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/routetest/packets.h"

using namespace kelvor::routetest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const IPv4 src{10, 66, 66, 2}, server{10, 66, 66, 1};
  static const kelvor::Bytes nonce(16, 0x33);
  auto now = std::chrono::steady_clock::now();
  std::vector<probeRequest> reqs(2);
  reqs[0] = {echoRequest(src, server, 1, 60, nonce), server, kProtoICMP, 1, nonce};
  reqs[1] = {dnsRequest(src, kResolverCloudflare, 201), kResolverCloudflare, kProtoUDP, 201};
  reqs[0].sent = reqs[1].sent = now;
  std::span<const uint8_t> pkt(data, size);
  (void)acceptReply(pkt, src, reqs, now, std::chrono::milliseconds(1500));
  (void)decodeDNS(pkt);
  return 0;
}
