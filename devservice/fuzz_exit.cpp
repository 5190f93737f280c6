// Fuzzes an exit server's answers: any packet a client sends through the tunnel, under every DNS
// mode. The input is tried as it stands and as the payload of a valid IPv4 header (so the
// fuzzer reaches the echo and DNS code without having to find a header checksum). Whatever
// comes back must be a well-formed IPv4 packet addressed to the sender.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devservice/exit_packets.h"

using namespace kelvor;
using namespace kelvor::dev;

namespace {

void check(std::span<const uint8_t> pkt) {
  static const IPv4 server{10, 66, 66, 1};
  for (int m = 0; m <= static_cast<int>(dnsMode::kOtherId); ++m) {
    exitAnswer a = answerPacket(pkt, server, static_cast<dnsMode>(m));
    if (a.reply.empty()) continue;
    const auto& r = a.reply;
    if (r.size() < 20 || r[0] != 0x45 || (static_cast<size_t>(r[2] << 8 | r[3]) != r.size()) ||
        routetest::internetChecksum(std::span(r).first(20)) != 0 ||
        !std::equal(r.begin() + 16, r.begin() + 20, pkt.begin() + 12)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(std::span<const uint8_t>(data, size));
  if (size < 1 || size > 1500) return 0;
  static const IPv4 targets[] = {
      {10, 66, 66, 1}, routetest::kResolverCloudflare, routetest::kResolverGoogle};
  uint8_t proto = data[0] & 1 ? routetest::kProtoUDP : routetest::kProtoICMP;
  Bytes pkt = routetest::ipv4Packet({10, 66, 66, 2}, targets[(data[0] >> 1) % 3], proto,
                                    std::span<const uint8_t>(data + 1, size - 1));
  check(pkt);
  return 0;
}
