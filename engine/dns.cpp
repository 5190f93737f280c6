/*
 * Reads and writes raw DNS wire messages for the engine's DNS listener, and picks name servers out
 * of resolv.conf text. parseDnsQuery finds where the first question ends, and emptyDnsAnswer
 * copies the query up to there and rewrites only the header.
 */
#include "engine/dns.h"

#include <arpa/inet.h>

#include <sstream>

namespace kelvor::engine {

std::optional<DnsQuestion> parseDnsQuery(const uint8_t* d, size_t n) {
  if (n < 12) return std::nullopt;
  bool response = d[2] & 0x80;
  int opcode = (d[2] >> 3) & 0x0f;
  uint16_t qd = uint16_t(d[4] << 8 | d[5]);
  // Responses, opcodes other than a standard query, and messages without questions are all
  // refused.
  if (response || opcode != 0 || qd == 0) return std::nullopt;
  DnsQuestion q;
  size_t pos = 12;
  for (;;) {
    if (pos >= n) return std::nullopt;
    size_t len = d[pos++];
    if (len == 0) break;
    // Rejects lengths over 63, which also rejects compression pointers (first byte 192 or more).
    if (len > 63 || pos + len > n) return std::nullopt;  // no compression in a question
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(d + pos), len);
    if (q.name.size() > 253) return std::nullopt;
    pos += len;
  }
  // Type and class follow the name; end points just past the class.
  if (pos + 4 > n) return std::nullopt;
  q.type = uint16_t(d[pos] << 8 | d[pos + 1]);
  q.end = pos + 4;
  return q;
}

std::vector<uint8_t> emptyDnsAnswer(const uint8_t* query, const DnsQuestion& q) {
  std::vector<uint8_t> a(query, query + q.end);
  // 0x79 keeps the four opcode bits and RD and clears AA and TC.
  a[2] = uint8_t(0x80 | (query[2] & 0x79));  // response, same opcode bits and RD
  a[3] = 0x80;                               // recursion available, NOERROR
  a[4] = 0, a[5] = 1;                        // the one question
  // The copy stops at q.end, so nothing remains after the question.
  for (int i = 6; i < 12; i++) a[i] = 0;     // no answer, authority or additional records
  return a;
}

bool strategyExcludes(const std::string& strategy, uint16_t type) {
  return (strategy == "ipv4_only" && type == kDnsTypeAAAA) ||
         (strategy == "ipv6_only" && type == kDnsTypeA);
}

std::vector<std::string> resolvConfServers(const std::string& text, const std::string& skip) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, addr;
    words >> key >> addr;
    unsigned char buf[16];
    if (key != "nameserver" || addr == skip) continue;
    // Only literal IPv4 or IPv6 addresses are kept; 16 bytes hold either form.
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1 || inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
      out.push_back(addr);
    }
  }
  return out;
}

}  // namespace kelvor::engine
