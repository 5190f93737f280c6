#include "wireguard/poly_lanes.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "wireguard/keys.h"

#if defined(__x86_64__)
// The compiler's own shift intrinsics start from a deliberately undefined register, which its
// flow analysis then reports as used uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace kelvor::wg {

namespace {

// The accumulator and r in three limbs of 44, 44 and 42 bits: each product of two limbs fits
// the 52-bit multipliers, and 2^130 sits at bit 42 of the top limb.
constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// h mod 2^130 - 5, plus s, modulo 2^128: the tag.
void finish(uint64_t h0, uint64_t h1, uint64_t h2, const uint8_t s[16], uint8_t tag[16]) {
  // Two full carry rounds leave h below 2^130, so below twice the prime.
  for (int round = 0; round < 2; round++) {
    h1 += h0 >> 44;
    h0 &= kMask44;
    h2 += h1 >> 44;
    h1 &= kMask44;
    h0 += (h2 >> 42) * 5;
    h2 &= kMask42;
  }
  h1 += h0 >> 44;
  h0 &= kMask44;
  h2 += h1 >> 44;
  h1 &= kMask44;
  // g = h + 5 - 2^130 is h mod p when it does not go below zero; chosen without a branch.
  uint64_t g0 = h0 + 5;
  uint64_t g1 = h1 + (g0 >> 44);
  g0 &= kMask44;
  uint64_t g2 = h2 + (g1 >> 44);
  g1 &= kMask44;
  uint64_t useG = uint64_t(0) - (g2 >> 42);
  g2 &= kMask42;
  h0 = (g0 & useG) | (h0 & ~useG);
  h1 = (g1 & useG) | (h1 & ~useG);
  h2 = (g2 & useG) | (h2 & ~useG);
  uint64_t w0 = h0 | (h1 << 44);
  uint64_t w1 = (h1 >> 20) | (h2 << 24);
  unsigned __int128 sum = (unsigned __int128)w0 + load64(s);
  w0 = static_cast<uint64_t>(sum);
  w1 = w1 + load64(s + 8) + static_cast<uint64_t>(sum >> 64);
  store64(tag, w0);
  store64(tag + 8, w1);
}

}  // namespace

#if defined(__x86_64__)

namespace {

#define KELVOR_TARGET __attribute__((target("avx512f,avx512ifma")))

// What each of the eight lanes hashes: whole ciphertext blocks where they lie, then its tail
// (the last, partial ciphertext block zero-padded, and the lengths) from here.
struct Lanes {
  alignas(64) uint64_t r0[8], r1[8], r2[8];
  alignas(64) int64_t data[8], tail[8];  // offsets from the tails
  alignas(64) uint64_t whole[8], blocks[8];
  alignas(64) uint64_t h0[8], h1[8], h2[8];
  alignas(64) uint8_t tails[8][32];
};

// Numbers mod 2^130 - 5 in three limbs a lane, loosely reduced: limbs 0 and 1 below 2^44 plus a
// little, limb 2 below 2^42 plus a little; every limb fits the 52-bit multipliers.
struct Limbs {
  __m512i l0, l1, l2;
};
// A multiplier, with its upper limbs times 20: a product's parts at 2^132 and up come back
// times 20 (2^130 = 5 mod p).
struct Key {
  __m512i r0, r1, r2, s1, s2;
};
// A sum of products before the carries: d the low 52 bits of the limb products, e the high.
struct Sums {
  __m512i d0, d1, d2, e0, e1, e2;
};

KELVOR_TARGET inline __m512i times20(__m512i x) {
  return _mm512_add_epi64(_mm512_slli_epi64(x, 4), _mm512_slli_epi64(x, 2));
}

KELVOR_TARGET inline Key keyOf(const Limbs& r) {
  return Key{r.l0, r.l1, r.l2, times20(r.l1), times20(r.l2)};
}

// s += a * k.
KELVOR_TARGET inline void addProduct(Sums& s, const Limbs& a, const Key& k) {
  s.d0 = _mm512_madd52lo_epu64(s.d0, a.l0, k.r0);
  s.e0 = _mm512_madd52hi_epu64(s.e0, a.l0, k.r0);
  s.d1 = _mm512_madd52lo_epu64(s.d1, a.l0, k.r1);
  s.e1 = _mm512_madd52hi_epu64(s.e1, a.l0, k.r1);
  s.d2 = _mm512_madd52lo_epu64(s.d2, a.l0, k.r2);
  s.e2 = _mm512_madd52hi_epu64(s.e2, a.l0, k.r2);
  s.d0 = _mm512_madd52lo_epu64(s.d0, a.l1, k.s2);
  s.e0 = _mm512_madd52hi_epu64(s.e0, a.l1, k.s2);
  s.d1 = _mm512_madd52lo_epu64(s.d1, a.l1, k.r0);
  s.e1 = _mm512_madd52hi_epu64(s.e1, a.l1, k.r0);
  s.d2 = _mm512_madd52lo_epu64(s.d2, a.l1, k.r1);
  s.e2 = _mm512_madd52hi_epu64(s.e2, a.l1, k.r1);
  s.d0 = _mm512_madd52lo_epu64(s.d0, a.l2, k.s1);
  s.e0 = _mm512_madd52hi_epu64(s.e0, a.l2, k.s1);
  s.d1 = _mm512_madd52lo_epu64(s.d1, a.l2, k.s2);
  s.e1 = _mm512_madd52hi_epu64(s.e1, a.l2, k.s2);
  s.d2 = _mm512_madd52lo_epu64(s.d2, a.l2, k.r0);
  s.e2 = _mm512_madd52hi_epu64(s.e2, a.l2, k.r0);
}

KELVOR_TARGET inline Sums noSums() {
  const __m512i zero = _mm512_setzero_si512();
  return Sums{zero, zero, zero, zero, zero, zero};
}

KELVOR_TARGET inline Sums plus(const Sums& a, const Sums& b) {
  return Sums{_mm512_add_epi64(a.d0, b.d0), _mm512_add_epi64(a.d1, b.d1),
              _mm512_add_epi64(a.d2, b.d2), _mm512_add_epi64(a.e0, b.e0),
              _mm512_add_epi64(a.e1, b.e1), _mm512_add_epi64(a.e2, b.e2)};
}

// The sums carried back into loosely reduced limbs. Sums of up to a dozen products stay clear
// of 64 bits: each low part is below 2^52 and each high part below 2^42.
KELVOR_TARGET inline Limbs carry(Sums s) {
  const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i mask42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
  // A high part sits 2^52 = 2^44 * 2^8 up: in the next limb, shifted by 8.
  __m512i d0 = s.d0;
  __m512i d1 = _mm512_add_epi64(s.d1, _mm512_slli_epi64(s.e0, 8));
  __m512i d2 = _mm512_add_epi64(s.d2, _mm512_slli_epi64(s.e1, 8));
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
  d0 = _mm512_and_si512(d0, mask44);
  d2 = _mm512_add_epi64(d2, _mm512_srli_epi64(d1, 44));
  d1 = _mm512_and_si512(d1, mask44);
  // What passes 2^130 (the top limb's carry, and e2 from 2^132 on) returns times 5.
  __m512i over = _mm512_add_epi64(_mm512_srli_epi64(d2, 42), _mm512_slli_epi64(s.e2, 10));
  d2 = _mm512_and_si512(d2, mask42);
  d0 = _mm512_add_epi64(d0, _mm512_add_epi64(over, _mm512_slli_epi64(over, 2)));
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
  d0 = _mm512_and_si512(d0, mask44);
  return Limbs{d0, d1, d2};
}

// A block's limbs from its two little-endian halves, with its 2^128 bit.
KELVOR_TARGET inline Limbs blockLimbs(__m512i lo, __m512i hi) {
  const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
  const __m512i top = _mm512_set1_epi64(static_cast<long long>(uint64_t(1) << 40));
  return Limbs{_mm512_and_si512(lo, mask44),
               _mm512_and_si512(
                   _mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), mask44),
               _mm512_or_si512(_mm512_srli_epi64(hi, 24), top)};
}

KELVOR_TARGET inline Limbs plus(const Limbs& a, const Limbs& b) {
  return Limbs{_mm512_add_epi64(a.l0, b.l0), _mm512_add_epi64(a.l1, b.l1),
               _mm512_add_epi64(a.l2, b.l2)};
}

KELVOR_TARGET inline Limbs times(const Limbs& a, const Key& k) {
  Sums s = noSums();
  addProduct(s, a, k);
  return carry(s);
}

// h = (h + block) * r in the lanes of active.
KELVOR_TARGET inline void absorb(Limbs& h, const Key& r, __m512i lo, __m512i hi, __mmask8 active) {
  Limbs next = times(plus(h, blockLimbs(lo, hi)), r);
  h.l0 = _mm512_mask_blend_epi64(active, h.l0, next.l0);
  h.l1 = _mm512_mask_blend_epi64(active, h.l1, next.l1);
  h.l2 = _mm512_mask_blend_epi64(active, h.l2, next.l2);
}

// h = (h + b0) r^4 + b1 r^3 + b2 r^2 + b3 r in every lane: the same as four absorbs, but only
// the first product waits for h, and one carry serves all four.
KELVOR_TARGET inline void absorbFour(Limbs& h, const Key* powers, const __m512i (&lo)[4],
                                     const __m512i (&hi)[4]) {
  Sums blocks = noSums();
  addProduct(blocks, blockLimbs(lo[1], hi[1]), powers[2]);
  addProduct(blocks, blockLimbs(lo[2], hi[2]), powers[1]);
  addProduct(blocks, blockLimbs(lo[3], hi[3]), powers[0]);
  Sums first = noSums();
  addProduct(first, plus(h, blockLimbs(lo[0], hi[0])), powers[3]);
  h = carry(plus(first, blocks));
}

// Stands in for the data of lanes no message uses.
alignas(64) const uint8_t kNoData[64] = {};

KELVOR_TARGET void eight(Lanes& l, size_t count, uint64_t steps) {
  const uint8_t* base = &l.tails[0][0];
  const __m512i zero = _mm512_setzero_si512();
  const Limbs r{_mm512_load_si512(l.r0), _mm512_load_si512(l.r1), _mm512_load_si512(l.r2)};
  // r, r^2, r^3 and r^4.
  Key powers[4];
  powers[0] = keyOf(r);
  Limbs r2 = times(r, powers[0]);
  powers[1] = keyOf(r2);
  powers[2] = keyOf(times(r2, powers[0]));
  powers[3] = keyOf(times(r2, powers[1]));
  const Key& k = powers[0];
  const __m512i data = _mm512_load_si512(l.data), tail = _mm512_load_si512(l.tail),
                whole = _mm512_load_si512(l.whole), blocks = _mm512_load_si512(l.blocks);
  Limbs h{zero, zero, zero};
  // Four whole blocks of every message at a time while all have them: one load per message,
  // turned into the blocks' halves across the lanes.
  uint64_t fourWhole = UINT64_MAX;
  const uint8_t* at[8];
  for (size_t i = 0; i < 8; i++) {
    at[i] = i < count ? base + l.data[i] : kNoData;
    if (i < count) fourWhole = std::min(fourWhole, l.whole[i]);
  }
  uint64_t j = 0;
  for (; j + 4 <= fourWhole; j += 4) {
    __m512i v[8];
    for (size_t i = 0; i < 8; i++) v[i] = _mm512_loadu_si512(at[i] + (i < count ? 16 * j : 0));
    __m512i t[8], u[8];
    for (size_t i = 0; i < 8; i += 2) {
      t[i] = _mm512_unpacklo_epi64(v[i], v[i + 1]);
      t[i + 1] = _mm512_unpackhi_epi64(v[i], v[i + 1]);
    }
    // t[2m] holds the even halves of lanes 2m and 2m+1, t[2m+1] the odd ones, a block a part.
    u[0] = _mm512_shuffle_i64x2(t[0], t[2], 0x88);
    u[1] = _mm512_shuffle_i64x2(t[0], t[2], 0xdd);
    u[2] = _mm512_shuffle_i64x2(t[1], t[3], 0x88);
    u[3] = _mm512_shuffle_i64x2(t[1], t[3], 0xdd);
    u[4] = _mm512_shuffle_i64x2(t[4], t[6], 0x88);
    u[5] = _mm512_shuffle_i64x2(t[4], t[6], 0xdd);
    u[6] = _mm512_shuffle_i64x2(t[5], t[7], 0x88);
    u[7] = _mm512_shuffle_i64x2(t[5], t[7], 0xdd);
    const __m512i lo[4] = {
        _mm512_shuffle_i64x2(u[0], u[4], 0x88), _mm512_shuffle_i64x2(u[1], u[5], 0x88),
        _mm512_shuffle_i64x2(u[0], u[4], 0xdd), _mm512_shuffle_i64x2(u[1], u[5], 0xdd)};
    const __m512i hi[4] = {
        _mm512_shuffle_i64x2(u[2], u[6], 0x88), _mm512_shuffle_i64x2(u[3], u[7], 0x88),
        _mm512_shuffle_i64x2(u[2], u[6], 0xdd), _mm512_shuffle_i64x2(u[3], u[7], 0xdd)};
    // Lanes no message uses hash zeros to no purpose; their results are never read.
    absorbFour(h, powers, lo, hi);
  }
  // The rest block by block, each lane's from where it lies: its data or its tail.
  for (; j < steps; j++) {
    const __m512i jv = _mm512_set1_epi64(static_cast<long long>(j));
    const __mmask8 active = _mm512_cmplt_epu64_mask(jv, blocks);
    const __mmask8 fromData = _mm512_cmplt_epu64_mask(jv, whole);
    __m512i where = _mm512_mask_blend_epi64(
        fromData, _mm512_add_epi64(tail, _mm512_slli_epi64(_mm512_sub_epi64(jv, whole), 4)),
        _mm512_add_epi64(data, _mm512_slli_epi64(jv, 4)));
    __m512i lo = _mm512_mask_i64gather_epi64(zero, active, where, base, 1);
    __m512i hi = _mm512_mask_i64gather_epi64(zero, active, where, base + 8, 1);
    absorb(h, k, lo, hi, active);
  }
  _mm512_store_si512(l.h0, h.l0);
  _mm512_store_si512(l.h1, h.l1);
  _mm512_store_si512(l.h2, h.l2);
}

#undef KELVOR_TARGET

// The AVX2 lanes: five limbs of 26 bits, whose products (by r's limbs, or five times them for
// the parts that pass 2^130) fit the 32-by-32-bit multipliers' 64-bit results with room for
// the sums. Four lanes a register; the eight lanes are two independent chains, which keeps the
// multipliers busy while either waits for its carries.
#define KELVOR_TARGET __attribute__((target("avx2")))

constexpr uint64_t kMask26 = (uint64_t(1) << 26) - 1;

struct Lanes26 {
  alignas(32) uint64_t r[5][8];
  alignas(32) uint64_t h[5][8];
};

struct Half {
  __m256i h[5], r[5], s[5];  // s[i] = 5 r[i], used for i >= 1
};

// h = (h + m) r for the block m of each lane, whose halves are lo and hi and whose 2^128 bit is
// top (zero for a lane that has not started: h stays zero).
KELVOR_TARGET inline void absorb26(Half& x, __m256i lo, __m256i hi, __m256i top) {
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask26));
  __m256i a[5] = {
      _mm256_add_epi64(x.h[0], _mm256_and_si256(lo, mask)),
      _mm256_add_epi64(x.h[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask)),
      _mm256_add_epi64(
          x.h[2], _mm256_and_si256(
                      _mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask)),
      _mm256_add_epi64(x.h[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask)),
      _mm256_add_epi64(x.h[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), top)),
  };
  __m256i d[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; k++) {
    // d[k] = sum over i of a[i] times r[k - i], or 5 r[k - i + 5] where k - i wraps.
    __m256i sum = _mm256_mul_epu32(a[0], x.r[k]);
#pragma GCC unroll 4
    for (int i = 1; i < 5; i++)
      sum = _mm256_add_epi64(sum, _mm256_mul_epu32(a[i], i <= k ? x.r[k - i] : x.s[k - i + 5]));
    d[k] = sum;
  }
  __m256i c;
#pragma GCC unroll 4
  for (int k = 0; k < 4; k++) {
    c = _mm256_srli_epi64(d[k], 26);
    d[k] = _mm256_and_si256(d[k], mask);
    d[k + 1] = _mm256_add_epi64(d[k + 1], c);
  }
  c = _mm256_srli_epi64(d[4], 26);
  d[4] = _mm256_and_si256(d[4], mask);
  d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
  c = _mm256_srli_epi64(d[0], 26);
  d[0] = _mm256_and_si256(d[0], mask);
  d[1] = _mm256_add_epi64(d[1], c);
#pragma GCC unroll 5
  for (int k = 0; k < 5; k++) x.h[k] = d[k];
}

// Where each lane's block of a step lies: leading steps of a lane with fewer blocks than the
// longest hash zeros without the 2^128 bit, which leaves its accumulator at zero, so that all
// lanes end together without masks.
struct Feed26 {
  const uint8_t* data[8];
  const uint8_t* tail[8];
  uint64_t whole[8], start[8];

  const uint8_t* at(size_t lane, uint64_t step) const {
    if (step < start[lane]) return kNoData;
    uint64_t k = step - start[lane];
    return k < whole[lane] ? data[lane] + 16 * k : tail[lane] + 16 * (k - whole[lane]);
  }
};

KELVOR_TARGET inline void loadHalf(const Feed26& f, size_t first, uint64_t step, __m256i& lo,
                                   __m256i& hi, __m256i& top) {
  const uint8_t* p[4];
  for (size_t i = 0; i < 4; i++) p[i] = f.at(first + i, step);
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(load(p[0])), load(p[2]), 1);
  __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(load(p[1])), load(p[3]), 1);
  lo = _mm256_unpacklo_epi64(a, b);
  hi = _mm256_unpackhi_epi64(a, b);
  auto bit = [&](size_t i) {
    return static_cast<long long>(p[i] == kNoData ? 0 : uint64_t(1) << 24);
  };
  top = _mm256_set_epi64x(bit(3), bit(2), bit(1), bit(0));
}

KELVOR_TARGET void eight26(Lanes26& l, const Feed26& f, uint64_t steps) {
  Half x[2];
  for (size_t half = 0; half < 2; half++) {
    for (int k = 0; k < 5; k++) {
      x[half].r[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&l.r[k][4 * half]));
      x[half].s[k] = _mm256_add_epi64(x[half].r[k], _mm256_slli_epi64(x[half].r[k], 2));
      x[half].h[k] = _mm256_setzero_si256();
    }
  }
  for (uint64_t j = 0; j < steps; j++) {
    __m256i lo[2], hi[2], top[2];
    loadHalf(f, 0, j, lo[0], hi[0], top[0]);
    loadHalf(f, 4, j, lo[1], hi[1], top[1]);
    absorb26(x[0], lo[0], hi[0], top[0]);
    absorb26(x[1], lo[1], hi[1], top[1]);
  }
  for (size_t half = 0; half < 2; half++)
    for (int k = 0; k < 5; k++)
      _mm256_store_si256(reinterpret_cast<__m256i*>(&l.h[k][4 * half]), x[half].h[k]);
}

#undef KELVOR_TARGET

void tagsAvx2(std::span<const PolyJob> jobs) {
  Lanes26 l;
  uint8_t tails[8][32];
  for (size_t first = 0; first < jobs.size(); first += 8) {
    size_t count = std::min<size_t>(8, jobs.size() - first);
    Feed26 f;
    uint64_t steps = 0, blocks[8];
    for (size_t i = 0; i < 8; i++) {
      if (i >= count) {  // a lane no message uses: no blocks
        for (auto& limb : l.r) limb[i] = 0;
        f.data[i] = f.tail[i] = kNoData;
        f.whole[i] = blocks[i] = 0;
        continue;
      }
      const PolyJob& job = jobs[first + i];
      uint64_t lo = load64(job.key) & 0x0ffffffc0fffffffULL;
      uint64_t hi = load64(job.key + 8) & 0x0ffffffc0ffffffcULL;
      l.r[0][i] = lo & kMask26;
      l.r[1][i] = (lo >> 26) & kMask26;
      l.r[2][i] = ((lo >> 52) | (hi << 12)) & kMask26;
      l.r[3][i] = (hi >> 14) & kMask26;
      l.r[4][i] = hi >> 40;
      size_t whole = job.len / 16, rest = job.len % 16;
      std::memset(tails[i], 0, sizeof tails[i]);
      if (rest > 0) std::memcpy(tails[i], job.data + whole * 16, rest);
      store64(tails[i] + (rest > 0 ? 24 : 8), job.len);  // the lengths block: 0, then len
      f.data[i] = job.data;
      f.tail[i] = tails[i];
      f.whole[i] = whole;
      blocks[i] = whole + (rest > 0 ? 2 : 1);
      steps = std::max(steps, blocks[i]);
    }
    for (size_t i = 0; i < 8; i++) f.start[i] = steps - blocks[i];
    eight26(l, f, steps);
    for (size_t i = 0; i < count; i++) {
      // The limbs at bits 0, 26, 52, 78 and 104 gathered into the three limbs (bits 0, 44 and
      // 88) that finish carries and reduces.
      const uint64_t* h[5] = {&l.h[0][i], &l.h[1][i], &l.h[2][i], &l.h[3][i], &l.h[4][i]};
      finish(*h[0] + (*h[1] << 26), (*h[2] << 8) + (*h[3] << 34), *h[4] << 16,
             jobs[first + i].key + 16, jobs[first + i].tag);
    }
  }
  wipe(l.r, sizeof l.r);
  wipe(l.h, sizeof l.h);
}

void tagsIfma(std::span<const PolyJob> jobs) {
  Lanes l;
  const uint8_t* base = &l.tails[0][0];
  for (size_t start = 0; start < jobs.size(); start += 8) {
    size_t count = std::min<size_t>(8, jobs.size() - start);
    uint64_t steps = 0;
    for (size_t i = 0; i < 8; i++) {
      if (i >= count) {  // a lane no message uses: no blocks
        l.r0[i] = l.r1[i] = l.r2[i] = l.whole[i] = l.blocks[i] = 0;
        l.data[i] = l.tail[i] = 0;
        continue;
      }
      const PolyJob& job = jobs[start + i];
      uint64_t lo = load64(job.key), hi = load64(job.key + 8);
      // r as the construction clamps it.
      lo &= 0x0ffffffc0fffffffULL;
      hi &= 0x0ffffffc0ffffffcULL;
      l.r0[i] = lo & kMask44;
      l.r1[i] = ((lo >> 44) | (hi << 20)) & kMask44;
      l.r2[i] = hi >> 24;
      size_t whole = job.len / 16, rest = job.len % 16;
      uint8_t* t = l.tails[i];
      std::memset(t, 0, sizeof l.tails[i]);
      if (rest > 0) std::memcpy(t, job.data + whole * 16, rest);
      store64(t + (rest > 0 ? 24 : 8), job.len);  // the lengths block: 0, then len
      l.whole[i] = whole;
      l.blocks[i] = whole + (rest > 0 ? 2 : 1);
      l.data[i] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(job.data) -
                                       reinterpret_cast<uintptr_t>(base));
      l.tail[i] = t - base;
      steps = std::max<uint64_t>(steps, l.blocks[i]);
    }
    eight(l, count, steps);
    for (size_t i = 0; i < count; i++)
      finish(l.h0[i], l.h1[i], l.h2[i], jobs[start + i].key + 16, jobs[start + i].tag);
  }
  // r and the accumulators are the keys' secrets; the tails hold only ciphertext and lengths.
  for (uint64_t* secret : {l.r0, l.r1, l.r2, l.h0, l.h1, l.h2}) wipe(secret, sizeof l.r0);
}

// Asked on first use rather than at start-up, so that other start-up code (a benchmark noting
// the lanes) never reads them before they are set.
bool haveIfma() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                      __builtin_cpu_supports("avx512ifma"));
  return have;
}
bool haveAvx2() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return have;
}

}  // namespace

bool tagLanesAvailable(TagLanes kind) {
  return kind == TagLanes::kIfma ? haveIfma() : haveAvx2();
}

void transportTags(std::span<const PolyJob> jobs, TagLanes kind) {
  if (kind == TagLanes::kAvx2) {
    tagsAvx2(jobs);
    return;
  }
  tagsIfma(jobs);
}

#else

bool tagLanesAvailable(TagLanes) {
  return false;
}

void transportTags(std::span<const PolyJob>, TagLanes) {}

#endif

}  // namespace kelvor::wg
