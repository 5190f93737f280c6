// Any bytes as a flow's first bytes: every sniffer ends in a name, "more" or "no"; as two
// datagrams of a QUIC flow (a two-byte length, the first, then the second), read at once and
// one by one; and as a query to the DNS listener.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/dns.h"
#include "engine/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::engine;
  for (auto sniff : {sniffHTTP, sniffTLS, sniffQUIC, clientHelloServerName}) {
    SniffResult r = sniff(data, size);
    if (r.status == SniffStatus::kFound && r.host.empty()) __builtin_trap();
  }
  if (size >= 2) {
    size_t first = std::min(size - 2, size_t(data[0]) << 8 | data[1]);
    std::span<const uint8_t> grams[] = {{data + 2, first}, {data + 2 + first, size - 2 - first}};
    SniffResult r = sniffQUIC(grams);
    if (r.status == SniffStatus::kFound && r.host.empty()) __builtin_trap();
    // Datagram by datagram, as a pending flow reads them, ends in the same answer.
    QuicHelloReader reader;
    reader.add(grams[0]);
    SniffResult step = reader.add(grams[1]);
    if (step.status != r.status || step.host != r.host) __builtin_trap();
  }
  if (auto q = parseDnsQuery(data, size)) {
    if (q->end > size || emptyDnsAnswer(data, *q).size() != q->end) __builtin_trap();
  }
  return 0;
}
