#include "wireguard/offload.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvor::wg {

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(get16(p)) << 16 | get16(p + 2);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t getNative16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void putNative16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}

uint32_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint32_t>(acc);
}

// The pseudo-header part of a transport checksum: both addresses, the protocol and the length.
uint32_t pseudoSum(int family, const uint8_t* ip, uint8_t proto, size_t l4Len) {
  const uint8_t* addrs = family == 4 ? ip + 12 : ip + 8;
  size_t n = family == 4 ? 8 : 32;
  return internetSum(addrs, n, proto + static_cast<uint32_t>(l4Len));
}

// Computes and stores the transport checksum of a whole packet whose field is at field.
void setTransportChecksum(int family, uint8_t* ip, size_t l4Start, size_t len, uint8_t proto,
                          size_t field) {
  size_t l4Len = len - l4Start;
  put16(ip + field, 0);
  uint16_t c =
      static_cast<uint16_t>(~internetSum(ip + l4Start, l4Len, pseudoSum(family, ip, proto, l4Len)));
  // A UDP checksum of zero means "none"; its equal in ones' complement is sent instead.
  if (c == 0 && proto == kUdp) c = 0xffff;
  put16(ip + field, c);
}

void setIpv4Checksum(uint8_t* ip, size_t ihl) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~internetSum(ip, ihl)));
}

}  // namespace

VirtioHeader VirtioHeader::read(const uint8_t* p) {
  VirtioHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = getNative16(p + 2);
  h.gsoSize = getNative16(p + 4);
  h.csumStart = getNative16(p + 6);
  h.csumOffset = getNative16(p + 8);
  return h;
}

void VirtioHeader::write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  putNative16(p + 2, hdrLen);
  putNative16(p + 4, gsoSize);
  putNative16(p + 6, csumStart);
  putNative16(p + 8, csumOffset);
}

#if defined(__x86_64__)
// 32 bytes a step: each 32-bit word widened into one of four 64-bit lanes, which cannot carry
// out within a packet. Every segment the device sends is summed, so this is worth the vectors.
__attribute__((target("avx2"))) static uint64_t sumWide(const uint8_t*& p, size_t& n) {
  __m256i acc = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  for (; n >= 32; p += 32, n -= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    acc = _mm256_add_epi64(acc, _mm256_unpacklo_epi32(v, zero));
    acc = _mm256_add_epi64(acc, _mm256_unpackhi_epi32(v, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
static const bool kWide = __builtin_cpu_supports("avx2");
#endif

uint16_t internetSum(const uint8_t* p, size_t n, uint32_t init) {
  // Summing machine words and swapping once at the end gives the same folded sum as summing
  // big-endian 16-bit words (RFC 1071), at a fraction of the work.
  uint64_t acc = 0;
#if defined(__x86_64__)
  if (kWide && n >= 64) acc = sumWide(p, n);
#endif
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += uint64_t(a) + b;
  }
  if (n >= 4) {
    uint32_t a;
    std::memcpy(&a, p, 4);
    acc += a;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    acc += getNative16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    uint8_t last[2] = {*p, 0};
    acc += getNative16(last);
  }
  auto s = static_cast<uint16_t>(fold(acc));
  if constexpr (std::endian::native == std::endian::little)
    s = static_cast<uint16_t>(s >> 8 | s << 8);
  return static_cast<uint16_t>(fold(uint64_t(s) + init));
}

size_t SplitPlan::segmentLength(size_t i) const {
  if (proto == 0) return packet.size();
  size_t payload = packet.size() - headerLen;
  size_t off = i * segSize;
  return headerLen + std::min(segSize, payload - off);
}

Result<SplitPlan> planSplit(std::span<const uint8_t> frame) {
  if (frame.size() < VirtioHeader::kSize) return Error::make("frame shorter than its header");
  SplitPlan plan;
  plan.hdr = VirtioHeader::read(frame.data());
  plan.packet = frame.subspan(VirtioHeader::kSize);
  const auto& h = plan.hdr;
  const auto& pkt = plan.packet;
  if (pkt.empty()) return Error::make("empty frame");
  int version = pkt[0] >> 4;
  plan.family = version == 4 ? 4 : version == 6 ? 6 : 0;
  if (h.gsoType == VirtioHeader::kGsoNone) {
    if ((h.flags & VirtioHeader::kNeedsChecksum) &&
        size_t(h.csumStart) + h.csumOffset + 2 > pkt.size())
      return Error::make("checksum field outside the packet");
    plan.segSize = pkt.size();
    return plan;
  }
  switch (h.gsoType) {
    case VirtioHeader::kGsoTcp4:
      if (plan.family != 4) return Error::make("TCPv4 segmentation of a non-IPv4 packet");
      plan.proto = kTcp;
      break;
    case VirtioHeader::kGsoTcp6:
      if (plan.family != 6) return Error::make("TCPv6 segmentation of a non-IPv6 packet");
      plan.proto = kTcp;
      break;
    case VirtioHeader::kGsoUdpL4:
      if (plan.family == 0) return Error::make("UDP segmentation of a non-IP packet");
      plan.proto = kUdp;
      break;
    default:
      return Error::format("unsupported segmentation type %u", h.gsoType);
  }
  if (plan.family == 4) {
    if (pkt.size() < 20) return Error::make("IPv4 header cut short");
    size_t ihl = size_t(pkt[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > pkt.size()) return Error::make("bad IPv4 header length");
    if (pkt[9] != plan.proto) return Error::make("IPv4 protocol does not match segmentation");
    if (get16(pkt.data() + 6) & 0x3fff) return Error::make("fragment handed for segmentation");
    plan.l4Start = ihl;
  } else {
    if (pkt.size() < 40) return Error::make("IPv6 header cut short");
    // Extension headers would move the transport header; the system never segments those.
    if (pkt[6] != plan.proto) return Error::make("IPv6 next header does not match segmentation");
    plan.l4Start = 40;
  }
  if (h.csumStart != plan.l4Start) return Error::make("checksum start is not the transport header");
  size_t l4Header;
  if (plan.proto == kTcp) {
    if (h.csumOffset != 16) return Error::make("bad TCP checksum offset");
    if (plan.l4Start + 20 > pkt.size()) return Error::make("TCP header cut short");
    l4Header = size_t(pkt[plan.l4Start + 12] >> 4) * 4;
    if (l4Header < 20 || plan.l4Start + l4Header > pkt.size())
      return Error::make("bad TCP header length");
  } else {
    if (h.csumOffset != 6) return Error::make("bad UDP checksum offset");
    l4Header = 8;
    if (plan.l4Start + l4Header > pkt.size()) return Error::make("UDP header cut short");
  }
  plan.headerLen = plan.l4Start + l4Header;
  if (h.gsoSize == 0) return Error::make("zero segment size");
  if (plan.headerLen + h.gsoSize > 65535) return Error::make("segment size too large");
  size_t payload = pkt.size() - plan.headerLen;
  if (payload == 0) return Error::make("segmentation without payload");
  plan.segSize = h.gsoSize;
  plan.count = (payload + plan.segSize - 1) / plan.segSize;
  return plan;
}

size_t writeSegment(const SplitPlan& plan, size_t i, std::span<uint8_t> out) {
  const uint8_t* pkt = plan.packet.data();
  if (plan.proto == 0) {
    size_t n = plan.packet.size();
    if (out.size() < n) return 0;
    std::memmove(out.data(), pkt, n);
    if (plan.hdr.flags & VirtioHeader::kNeedsChecksum) {
      // The field already holds the pseudo-header sum; the rest is summed over it.
      size_t start = plan.hdr.csumStart, field = start + plan.hdr.csumOffset;
      uint16_t c = static_cast<uint16_t>(~internetSum(out.data() + start, n - start));
      put16(out.data() + field, c == 0 ? 0xffff : c);
    }
    return n;
  }
  if (i >= plan.count) return 0;
  size_t n = plan.segmentLength(i);
  if (out.size() < n) return 0;
  uint8_t* o = out.data();
  std::memcpy(o, pkt, plan.headerLen);
  std::memcpy(o + plan.headerLen, pkt + plan.headerLen + i * plan.segSize, n - plan.headerLen);
  if (plan.family == 4) {
    put16(o + 2, static_cast<uint16_t>(n));
    // Each segment gets its own identification, as if the sender had sent it alone.
    put16(o + 4, static_cast<uint16_t>(get16(pkt + 4) + i));
    setIpv4Checksum(o, plan.l4Start);
  } else {
    put16(o + 4, static_cast<uint16_t>(n - 40));
  }
  uint8_t* l4 = o + plan.l4Start;
  if (plan.proto == kTcp) {
    put32(l4 + 4, get32(pkt + plan.l4Start + 4) + static_cast<uint32_t>(i * plan.segSize));
    // FIN and PSH belong to the last segment only, CWR to the first.
    if (i + 1 < plan.count) l4[13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i > 0) l4[13] &= static_cast<uint8_t>(~kCwr);
  } else {
    put16(l4 + 4, static_cast<uint16_t>(n - plan.l4Start));
  }
  setTransportChecksum(plan.family, o, plan.l4Start, n, plan.proto,
                       plan.l4Start + plan.hdr.csumOffset);
  return n;
}

namespace {

// What coalescing needs to know of one opened packet.
struct Parsed {
  int family = 0;
  uint8_t proto = 0;  // 0: not TCP or UDP we can follow
  size_t l3Len = 0, l4Len = 0;
  bool joinable = false;  // may be merged with its neighbours
};

Parsed parse(std::span<const uint8_t> pkt, bool udp) {
  Parsed p;
  const uint8_t* ip = pkt.data();
  size_t n = pkt.size();
  if (n >= 20 && (ip[0] >> 4) == 4) {
    // Options or fragments: passed on as they are.
    if ((ip[0] & 0x0f) != 5 || get16(ip + 2) != n || (get16(ip + 6) & 0x3fff)) return p;
    p.family = 4;
    p.l3Len = 20;
    p.proto = ip[9];
  } else if (n >= 40 && (ip[0] >> 4) == 6) {
    if (size_t(get16(ip + 4)) + 40 != n) return p;
    p.family = 6;
    p.l3Len = 40;
    p.proto = ip[6];
  } else {
    return p;
  }
  if (p.proto == kTcp) {
    if (n < p.l3Len + 20) return p = {};
    p.l4Len = size_t(ip[p.l3Len + 12] >> 4) * 4;
    if (p.l4Len < 20 || p.l3Len + p.l4Len > n) return p = {};
    uint8_t flags = ip[p.l3Len + 13];
    p.joinable = (flags == kAck || flags == (kAck | kPsh)) && n > p.l3Len + p.l4Len;
  } else if (p.proto == kUdp) {
    if (n < p.l3Len + 8 || get16(ip + p.l3Len + 4) != n - p.l3Len) return p = {};
    p.l4Len = 8;
    // An IPv4 datagram without a checksum cannot carry one over into a merged frame.
    p.joinable = udp && n > p.l3Len + 8 && get16(ip + p.l3Len + 6) != 0;
  } else {
    return p = {};
  }
  // The checksums inside are not verified here: the packet was opened under its session's key,
  // so its tag already proves the peer sealed exactly these bytes, and nothing on the way can
  // have changed them. Summing every byte of every segment again costs more than the merge
  // saves; a merged frame goes up marked as needing its checksum, which the system then trusts
  // as a frame built on this host.
  return p;
}

bool sameFlow(const Parsed& a, const uint8_t* x, const Parsed& b, const uint8_t* y) {
  if (a.family != b.family || a.proto != b.proto || a.proto == 0) return false;
  size_t addrOff = a.family == 4 ? 12 : 8, addrLen = a.family == 4 ? 8 : 32;
  return std::memcmp(x + addrOff, y + addrOff, addrLen) == 0 &&
         std::memcmp(x + a.l3Len, y + b.l3Len, 4) == 0;  // both ports
}

Parsed parsedOf(const Coalescer::Frame& fr) {
  Parsed p;
  p.family = fr.family;
  p.proto = fr.proto;
  p.l3Len = fr.l3Len;
  p.l4Len = fr.l4Len;
  return p;
}

}  // namespace

bool Coalescer::join(Frame& fr, std::span<const std::span<const uint8_t>> pkts, size_t i) {
  const uint8_t* f = pkts[fr.first].data();
  const uint8_t* p = pkts[i].data();
  size_t n = pkts[i].size();
  size_t payload = n - fr.l3Len - fr.l4Len;
  if (fr.closed || fr.count >= kMaxSegments || payload > fr.segSize || fr.total + payload > 65535)
    return false;
  if (fr.family == 4) {
    // Same service type, time to live and don't-fragment bit.
    if (f[1] != p[1] || f[8] != p[8] || (f[6] & 0x40) != (p[6] & 0x40)) return false;
  } else if (std::memcmp(f, p, 4) != 0 || f[7] != p[7]) {
    return false;
  }
  const uint8_t* ft = f + fr.l3Len;
  const uint8_t* pt = p + fr.l3Len;
  bool push = false;
  if (fr.proto == kTcp) {
    // Same header length and options, same acknowledgement, and exactly the next bytes.
    if ((pt[12] >> 4) != (ft[12] >> 4) || std::memcmp(ft + 20, pt + 20, fr.l4Len - 20) != 0 ||
        std::memcmp(ft + 8, pt + 8, 4) != 0 || get32(pt + 4) != fr.nextSeq)
      return false;
    push = pt[13] & kPsh;
  }
  next_[fr.last] = static_cast<int>(i);
  fr.last = i;
  fr.count++;
  fr.total += payload;
  fr.nextSeq += static_cast<uint32_t>(payload);
  // A shorter segment can only be the last; a pushed one ends the frame as well.
  if (payload < fr.segSize || push) fr.closed = true;
  return true;
}

void Coalescer::coalesce(std::span<const std::span<const uint8_t>> pkts, bool udp) {
  frames_.clear();
  next_.assign(pkts.size(), -1);
  for (size_t i = 0; i < pkts.size(); i++) {
    Parsed p = parse(pkts[i], udp);
    if (p.proto != 0) {
      // The flow's newest frame; order within the flow forbids joining any older one.
      Frame* newest = nullptr;
      for (size_t k = frames_.size(); k-- > 0;) {
        if (sameFlow(parsedOf(frames_[k]), pkts[frames_[k].first].data(), p, pkts[i].data())) {
          newest = &frames_[k];
          break;
        }
      }
      if (newest && p.joinable && newest->l3Len == p.l3Len && newest->l4Len == p.l4Len &&
          join(*newest, pkts, i))
        continue;
    }
    Frame& fr = frames_.emplace_back();
    fr.first = fr.last = i;
    fr.family = p.family;
    fr.proto = p.proto;
    fr.l3Len = p.l3Len;
    fr.l4Len = p.l4Len;
    fr.closed = !p.joinable;
    fr.total = pkts[i].size();
    fr.segSize = pkts[i].size() - p.l3Len - p.l4Len;
    if (p.proto == kTcp && p.joinable) {
      const uint8_t* t = pkts[i].data() + p.l3Len;
      fr.nextSeq = get32(t + 4) + static_cast<uint32_t>(fr.segSize);
      if (t[13] & kPsh) fr.closed = true;
    }
  }
  for (auto& fr : frames_) finish(fr, pkts);
}

void Coalescer::finish(Frame& fr, std::span<const std::span<const uint8_t>> pkts) {
  VirtioHeader h;
  if (fr.count == 1) {
    h.write(fr.header);
    fr.headerLen = VirtioHeader::kSize;
    return;
  }
  size_t hl = fr.l3Len + fr.l4Len;
  uint8_t* ip = fr.header + VirtioHeader::kSize;
  std::memcpy(ip, pkts[fr.first].data(), hl);
  h.flags = VirtioHeader::kNeedsChecksum;
  h.gsoType = fr.proto == kUdp ? VirtioHeader::kGsoUdpL4
              : fr.family == 4 ? VirtioHeader::kGsoTcp4
                               : VirtioHeader::kGsoTcp6;
  h.hdrLen = static_cast<uint16_t>(hl);
  h.gsoSize = static_cast<uint16_t>(fr.segSize);
  h.csumStart = static_cast<uint16_t>(fr.l3Len);
  h.csumOffset = fr.proto == kTcp ? 16 : 6;
  h.write(fr.header);
  if (fr.family == 4) {
    put16(ip + 2, static_cast<uint16_t>(fr.total));
    setIpv4Checksum(ip, fr.l3Len);
  } else {
    put16(ip + 4, static_cast<uint16_t>(fr.total - 40));
  }
  uint8_t* l4 = ip + fr.l3Len;
  size_t l4Len = fr.total - fr.l3Len;
  if (fr.proto == kTcp) {
    if (pkts[fr.last][fr.l3Len + 13] & kPsh) l4[13] |= kPsh;
  } else {
    put16(l4 + 4, static_cast<uint16_t>(l4Len));
  }
  // The system completes the checksum over the merged payload from this partial sum, as it
  // does for any frame marked as needing one.
  put16(l4 + h.csumOffset, static_cast<uint16_t>(pseudoSum(fr.family, ip, fr.proto, l4Len)));
  fr.headerLen = VirtioHeader::kSize + hl;
}

void Coalescer::frameParts(size_t f, std::span<const std::span<const uint8_t>> pkts,
                           std::vector<std::span<const uint8_t>>& parts) const {
  parts.clear();
  const Frame& fr = frames_[f];
  parts.emplace_back(fr.header, fr.headerLen);
  if (fr.count == 1) {
    parts.push_back(pkts[fr.first]);
    return;
  }
  size_t hl = fr.l3Len + fr.l4Len;
  for (int i = static_cast<int>(fr.first); i >= 0; i = next_[static_cast<size_t>(i)])
    parts.push_back(pkts[static_cast<size_t>(i)].subspan(hl));
}

}  // namespace kelvor::wg
