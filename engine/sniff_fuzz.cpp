// Any bytes as a flow's first bytes: every sniffer ends in a name, "more" or "no"; and as a
// query to the DNS listener.
#include <cstddef>
#include <cstdint>

#include "engine/dns.h"
#include "engine/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::engine;
  for (auto sniff : {sniffHTTP, sniffTLS, sniffQUIC, clientHelloServerName}) {
    SniffResult r = sniff(data, size);
    if (r.status == SniffStatus::kFound && r.host.empty()) __builtin_trap();
  }
  if (auto q = parseDnsQuery(data, size)) {
    if (q->end > size || emptyDnsAnswer(data, *q).size() != q->end) __builtin_trap();
  }
  return 0;
}
