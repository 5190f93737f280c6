/*
 * Tests the Reassembler against UDP datagrams that are built whole and then cut into pieces the
 * way the system's stack cuts them. They check that the pieces join, in any order, into the exact
 * original bytes, and that pieces of different datagrams stay apart. They also check that
 * overlapping pieces, pieces that are not whole blocks, and packets that are not fragments are
 * dropped, that an incomplete datagram expires, and that at the cap the newest datagrams are the
 * ones kept.
 */
#include "engine/fragments.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/packet.h"

namespace kelvor::engine {
namespace {

using namespace std::chrono_literals;
using Verdict = Reassembler::Verdict;

IPAddr addr(const char* text) {
  IPAddr a;
  a.v6 = std::string(text).find(':') != std::string::npos;
  inet_pton(a.v6 ? AF_INET6 : AF_INET, text, a.b);
  return a;
}

// A UDP datagram of `size` payload bytes, as the system would hand it to the adapter whole.
// An IPv4 one carries `id` in its header, as each of its pieces will, and no don't-fragment.
std::vector<uint8_t> datagram(bool v6, size_t size, uint8_t fill, uint16_t id = 0x1234) {
  std::vector<uint8_t> payload(size);
  // Each byte depends on its index, so a piece joined at the wrong offset changes the result.
  for (size_t i = 0; i < size; i++) payload[i] = uint8_t(fill + i * 7);
  if (v6) {
    return buildUdpPacket(addr("fd00::1"), 40000, addr("2001:db8::9"), 7000, payload.data(),
                          payload.size());
  }
  auto pkt = buildUdpPacket(addr("10.1.0.2"), 40000, addr("198.51.100.9"), 7000, payload.data(),
                            payload.size());
  pkt[4] = uint8_t(id >> 8), pkt[5] = uint8_t(id);
  // Byte 6 holds the flags, don't-fragment among them, and the top of the offset; clearing it
  // leaves a whole packet that is not a fragment.
  pkt[6] = 0;  // may be fragmented

  PacketInfo info;
  // The header changed after the packet was built, so the checksums are set again; the joined
  // datagram is later compared with these exact bytes.
  if (parsePacket(pkt.data(), pkt.size(), info)) setChecksums(pkt.data(), info);
  return pkt;
}

// Cuts a datagram into pieces of at most `mtu` bytes, as the system's stack does; `id` names
// an IPv6 datagram's pieces (an IPv4 one's come from its header).
std::vector<std::vector<uint8_t>> fragment(const std::vector<uint8_t>& pkt, size_t mtu,
                                           uint32_t id) {
  std::vector<std::vector<uint8_t>> out;
  bool v6 = (pkt[0] >> 4) == 6;
  size_t hdr = v6 ? 40 : 20;
  // Every piece but the last carries whole eight-byte blocks: with an MTU of 1360 that is
  // (1360-20)/8*8 = 1336 bytes for IPv4 and (1360-48)/8*8 = 1312 for IPv6.
  size_t chunk = ((mtu - hdr - (v6 ? 8 : 0)) / 8) * 8;
  // What gets cut is everything after the fixed IP header, which is taken as 20 bytes for IPv4;
  // each piece starts with a copy of that header.
  for (size_t off = 0; off < pkt.size() - hdr; off += chunk) {
    size_t len = std::min(chunk, pkt.size() - hdr - off);
    bool more = off + len < pkt.size() - hdr;
    std::vector<uint8_t> f(pkt.begin(), pkt.begin() + long(hdr));
    if (v6) {
      f[6] = 44;
      size_t plen = 8 + len;
      f[4] = uint8_t(plen >> 8), f[5] = uint8_t(plen);
      // IPv6 keeps the offset in bytes in the top 13 bits, with more-fragments in bit 0; IPv4,
      // below, keeps it in eight-byte blocks, with more-fragments at 0x2000.
      uint16_t field = uint16_t(off | (more ? 1 : 0));
      uint8_t fh[8] = {pkt[6],
                       0,
                       uint8_t(field >> 8),
                       uint8_t(field),
                       uint8_t(id >> 24),
                       uint8_t(id >> 16),
                       uint8_t(id >> 8),
                       uint8_t(id)};
      f.insert(f.end(), fh, fh + 8);
    } else {
      size_t total = hdr + len;
      f[2] = uint8_t(total >> 8), f[3] = uint8_t(total);
      uint16_t field = uint16_t(off / 8 | (more ? 0x2000 : 0));
      f[6] = uint8_t(field >> 8), f[7] = uint8_t(field);
    }
    f.insert(f.end(), pkt.begin() + long(hdr + off), pkt.begin() + long(hdr + off + len));
    out.push_back(std::move(f));
  }
  return out;
}

TEST(EngineFragments, JoinsPiecesInAnyOrderIntoTheOriginal) {
  struct Case {
    const char* name;
    bool v6;
    size_t size;
    std::vector<size_t> order;  // indexes into the pieces; empty: as they come
  };
  // A 3000-byte payload is 3008 bytes after the IP header, three pieces at this MTU for either
  // version, so the orders name every piece; 65507 bytes fill an IPv4 datagram to 65535 and make
  // 50 pieces.
  const Case cases[] = {
      {"v4 in order", false, 3000, {}},          {"v4 reversed", false, 3000, {2, 1, 0}},
      {"v4 last first", false, 3000, {2, 0, 1}}, {"v6 in order", true, 3000, {}},
      {"v6 reversed", true, 3000, {2, 1, 0}},    {"v4 largest", false, 65507, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = datagram(c.v6, c.size, 3);
    auto pieces = fragment(pkt, 1360, 0x1234);
    ASSERT_GT(pieces.size(), 1u);
    std::vector<size_t> order = c.order;
    if (order.empty()) {
      for (size_t i = 0; i < pieces.size(); i++) order.push_back(i);
    }
    Reassembler r;
    auto now = Reassembler::Clock::now();
    std::vector<uint8_t> whole;
    // Every piece goes in at the same time, so none expires; only the last one added may complete
    // the datagram.
    for (size_t i = 0; i < order.size(); i++) {
      ASSERT_TRUE(isFragment(pieces[order[i]].data(), pieces[order[i]].size()));
      Verdict v = r.add(pieces[order[i]].data(), pieces[order[i]].size(), now, whole);
      EXPECT_EQ(v, i + 1 == order.size() ? Verdict::kWhole : Verdict::kHeld) << "piece " << i;
    }
    // Byte-for-byte equality also checks the rewritten length, flags and header checksum.
    EXPECT_EQ(whole, pkt);
    EXPECT_EQ(r.held(), 0u);
    PacketInfo info;
    EXPECT_TRUE(parsePacket(whole.data(), whole.size(), info));
  }
}

TEST(EngineFragments, KeepsDatagramsApart) {
  // The two datagrams differ in their IPv4 identification, which is what keeps their pieces apart;
  // the id passed to fragment is not used for IPv4.
  auto a = datagram(false, 3000, 1, 1), b = datagram(false, 3000, 2, 2);
  auto pa = fragment(a, 1360, 1), pb = fragment(b, 1360, 2);
  Reassembler r;
  auto now = Reassembler::Clock::now();
  std::vector<uint8_t> whole;
  for (size_t i = 0; i + 1 < pa.size(); i++) {
    EXPECT_EQ(r.add(pa[i].data(), pa[i].size(), now, whole), Verdict::kHeld);
    EXPECT_EQ(r.add(pb[i].data(), pb[i].size(), now, whole), Verdict::kHeld);
  }
  ASSERT_EQ(r.add(pb.back().data(), pb.back().size(), now, whole), Verdict::kWhole);
  EXPECT_EQ(whole, b);
  ASSERT_EQ(r.add(pa.back().data(), pa.back().size(), now, whole), Verdict::kWhole);
  EXPECT_EQ(whole, a);
}

TEST(EngineFragments, DropsWhatCannotBeMadeWhole) {
  auto pkt = datagram(false, 3000, 5);
  auto pieces = fragment(pkt, 1360, 7);
  std::vector<uint8_t> whole;
  auto now = Reassembler::Clock::now();
  {
    SCOPED_TRACE("overlap");
    Reassembler r;
    auto overlapping = pieces[1];
    // The offset field drops by one block, from 1336 to 1328, which reaches into piece 0 since
    // piece 0 ends at 1336.
    overlapping[7] = uint8_t(overlapping[7] - 1);  // eight bytes earlier than it should be
    EXPECT_EQ(r.add(pieces[0].data(), pieces[0].size(), now, whole), Verdict::kHeld);
    EXPECT_EQ(r.add(overlapping.data(), overlapping.size(), now, whole), Verdict::kDropped);
    EXPECT_EQ(r.held(), 0u);
    // The overlap dropped everything held, so piece 2 starts a new datagram.
    EXPECT_EQ(r.add(pieces[2].data(), pieces[2].size(), now, whole), Verdict::kHeld);
  }
  {
    SCOPED_TRACE("a piece that is not whole blocks");
    Reassembler r;
    auto odd = pieces[0];
    odd.pop_back();
    // One byte fewer, with the total length lowered to match, leaves 1335 bytes with
    // more-fragments set.
    odd[3] = uint8_t(odd[3] - 1);
    EXPECT_EQ(r.add(odd.data(), odd.size(), now, whole), Verdict::kDropped);
  }
  {
    SCOPED_TRACE("not a fragment");
    Reassembler r;
    EXPECT_FALSE(isFragment(pkt.data(), pkt.size()));
    EXPECT_EQ(r.add(pkt.data(), pkt.size(), now, whole), Verdict::kDropped);
  }
  {
    SCOPED_TRACE("a missing piece times out");
    Reassembler r;
    EXPECT_EQ(r.add(pieces[0].data(), pieces[0].size(), now, whole), Verdict::kHeld);
    EXPECT_EQ(r.add(pieces[2].data(), pieces[2].size(), now, whole), Verdict::kHeld);
    EXPECT_EQ(r.held(), 1u);
    auto later = now + Reassembler::kTimeout + 1s;
    // At kTimeout plus one second, the held datagram is expired before this piece is looked at, so
    // the piece starts a new one.
    EXPECT_EQ(r.add(pieces[1].data(), pieces[1].size(), later, whole), Verdict::kHeld);
    EXPECT_EQ(r.held(), 1u);  // only the late piece, in a datagram of its own
  }
}

TEST(EngineFragments, HoldsABoundedNumberOfDatagrams) {
  Reassembler r;
  auto now = Reassembler::Clock::now();
  std::vector<uint8_t> whole;
  std::vector<uint8_t> pkt;
  // Each datagram's first piece arrives one millisecond after the previous one's, so arrival order
  // decides which datagrams are evicted at the cap.
  for (uint16_t id = 0; id < Reassembler::kMaxDatagrams * 3; id++) {
    auto pieces = fragment(datagram(false, 3000, 9, id), 1360, 0);
    EXPECT_EQ(r.add(pieces[0].data(), pieces[0].size(), now + std::chrono::milliseconds(id), whole),
              Verdict::kHeld);
  }
  EXPECT_EQ(r.held(), Reassembler::kMaxDatagrams);
  // The newest are the ones kept.
  pkt = datagram(false, 3000, 9, Reassembler::kMaxDatagrams * 3 - 1);
  auto last = fragment(pkt, 1360, 0);
  auto at = now + std::chrono::milliseconds(Reassembler::kMaxDatagrams * 3);
  // Pieces 1 and 2 complete the last datagram only if its piece 0 was still held, which shows that
  // the newest was kept while 128 older ones gave way.
  EXPECT_EQ(r.add(last[1].data(), last[1].size(), at, whole), Verdict::kHeld);
  EXPECT_EQ(r.add(last[2].data(), last[2].size(), at, whole), Verdict::kWhole);
  EXPECT_EQ(whole, pkt);
}

}  // namespace
}  // namespace kelvor::engine
