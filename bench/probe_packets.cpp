// The path probe's per-packet work: building each kind of request, and matching a reply
// against a whole test's 34 open requests (the worst case: the reply answers the last one).
#include <benchmark/benchmark.h>

#include <vector>

#include "client/routetest/packets.h"

using namespace kelvor;
using namespace kelvor::routetest;

namespace {

const IPv4 kSrc{10, 66, 66, 2}, kServer{10, 66, 66, 1};
// Sixteen bytes, each 0x42, shared by every request so all replies carry the same nonce.
const Bytes kNonce(16, 0x42);

void BM_BuildSmallEcho(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(echoRequest(kSrc, kServer, 1, 60, kNonce));
}
BENCHMARK(BM_BuildSmallEcho);

void BM_BuildLargeEcho(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(echoRequest(kSrc, kServer, 101, 1360, kNonce));
}
BENCHMARK(BM_BuildLargeEcho);

void BM_BuildDNSQuery(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dnsRequest(kSrc, kResolverCloudflare, 201));
}
BENCHMARK(BM_BuildDNSQuery);

// Turns a request into the packet its target would send back, with source and destination swapped.
Bytes reply(const probeRequest& q) {
  if (q.proto == kProtoUDP) {
    // An answer with one A record, as a resolver sends it.
    Bytes udp(q.packet.begin() + 20, q.packet.end());
    // Swapping the two port fields makes the reply come from the port that was queried and go to
    // the port that asked.
    std::swap(udp[0], udp[2]);
    std::swap(udp[1], udp[3]);
    udp[10] = 0x81;
    udp[11] = 0x80;
    udp[15] = 1;
    udp.insert(udp.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 80});
    // Bytes 4 and 5 hold the UDP length, rewritten big-endian from the grown size so the added
    // record is counted.
    udp[4] = static_cast<uint8_t>(udp.size() >> 8);
    udp[5] = static_cast<uint8_t>(udp.size());
    return ipv4Packet(q.target, kSrc, kProtoUDP, udp);
  }
  Bytes icmp(q.packet.begin() + 20, q.packet.end());
  // ICMP type 0 is echo reply. The checksum bytes are zeroed first because the checksum has to be
  // computed over the message with that field at zero.
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  uint16_t sum = internetChecksum(icmp);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  return ipv4Packet(q.target, kSrc, kProtoICMP, icmp);
}

// 34 open requests with the reply's own request last.
void matchLast(benchmark::State& state, probeRequest last) {
  auto now = std::chrono::steady_clock::now();
  std::vector<probeRequest> reqs;
  // The 33 filler requests use ids 300 to 332, which differ from 20, 119 and 216, so only the last
  // request can match a reply.
  for (int i = 0; i < 33; ++i) {
    probeRequest q{echoRequest(kSrc, kServer, static_cast<uint16_t>(i + 300), 60, kNonce), kServer,
                   kProtoICMP, static_cast<uint16_t>(i + 300), kNonce};
    reqs.push_back(q);
  }
  reqs.push_back(std::move(last));
  // Every request is stamped with now, the same now passed to acceptReply with a 1500 ms window,
  // so no request has aged.
  for (auto& q : reqs) q.sent = now;
  Bytes r = reply(reqs.back());
  for (auto _ : state) {
    // Cleared on each pass so every iteration starts with the last request not yet received, just
    // like the first pass.
    reqs.back().received = false;
    benchmark::DoNotOptimize(acceptReply(r, kSrc, reqs, now, std::chrono::milliseconds(1500)));
  }
}

void BM_MatchSmallEchoReply(benchmark::State& state) {
  matchLast(state, {echoRequest(kSrc, kServer, 20, 60, kNonce), kServer, kProtoICMP, 20, kNonce});
}
BENCHMARK(BM_MatchSmallEchoReply);

void BM_MatchLargeEchoReply(benchmark::State& state) {
  matchLast(state,
            {echoRequest(kSrc, kServer, 119, 1360, kNonce), kServer, kProtoICMP, 119, kNonce});
}
BENCHMARK(BM_MatchLargeEchoReply);

void BM_MatchDNSAnswer(benchmark::State& state) {
  probeRequest q{dnsRequest(kSrc, kResolverGoogle, 216), kResolverGoogle, kProtoUDP, 216};
  matchLast(state, std::move(q));
}
BENCHMARK(BM_MatchDNSAnswer);

}  // namespace

BENCHMARK_MAIN();
