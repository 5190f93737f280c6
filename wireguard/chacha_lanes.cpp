#include "wireguard/chacha_lanes.h"

#include <algorithm>
#include <cstring>

#include "wireguard/keys.h"

#if defined(__x86_64__)
// The compiler's own rotate intrinsic starts from a deliberately undefined register, which its
// flow analysis then reports as used uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace kelvor::wg {

ChachaLanes::~ChachaLanes() {
  wipe(key_, sizeof key_);
}

void ChachaLanes::setKey(const uint8_t key[32]) {
  flush();
  std::memcpy(key_, key, sizeof key_);  // the state's key words are little-endian
}

#if defined(__x86_64__)

namespace {

// The state words that differ from lane to lane: the block number and the two counter words.
template <size_t N>
struct LaneWords {
  alignas(64) uint32_t block[N] = {};
  alignas(64) uint32_t low[N] = {};
  alignas(64) uint32_t high[N] = {};

  template <class Lane>
  LaneWords(const Lane* lanes, size_t n) {
    for (size_t i = 0; i < n; i++) {
      block[i] = lanes[i].block;
      low[i] = static_cast<uint32_t>(lanes[i].counter);
      high[i] = static_cast<uint32_t>(lanes[i].counter >> 32);
    }
  }
};

// Ten double rounds over the word-sliced state x0..x15, with the quarter round of the width.
#define KELVOR_ROUNDS                        \
  for (int round = 0; round < 10; round++) { \
    KELVOR_QR(x0, x4, x8, x12);              \
    KELVOR_QR(x1, x5, x9, x13);              \
    KELVOR_QR(x2, x6, x10, x14);             \
    KELVOR_QR(x3, x7, x11, x15);             \
    KELVOR_QR(x0, x5, x10, x15);             \
    KELVOR_QR(x1, x6, x11, x12);             \
    KELVOR_QR(x2, x7, x8, x13);              \
    KELVOR_QR(x3, x4, x9, x14);              \
  }

#define KELVOR_TARGET __attribute__((target("avx512f,avx512bw")))

// One register holds one word of the state for all sixteen blocks.
#define KELVOR_QR(a, b, c, d)                       \
  a = _mm512_add_epi32(a, b);                       \
  d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16); \
  c = _mm512_add_epi32(c, d);                       \
  b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12); \
  a = _mm512_add_epi32(a, b);                       \
  d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);  \
  c = _mm512_add_epi32(c, d);                       \
  b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7)

// Word-sliced state in, block-ordered keystream out: x[w] lane j becomes word w of block j,
// and x[j] then holds block j whole.
KELVOR_TARGET inline void transpose(__m512i x[16]) {
  __m512i t[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(x[i], x[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(x[i], x[i + 1]);
  }
  // Within each 128-bit part, u[4q + r] now holds words 4q..4q+3 of block 4p + r (part p).
  __m512i u[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 4) {
    u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // The 128-bit parts are then gathered block by block.
#pragma GCC unroll 16
  for (int r = 0; r < 4; r++) {
    __m512i ab0 = _mm512_shuffle_i32x4(u[r], u[4 + r], 0x44);
    __m512i ab1 = _mm512_shuffle_i32x4(u[r], u[4 + r], 0xee);
    __m512i cd0 = _mm512_shuffle_i32x4(u[8 + r], u[12 + r], 0x44);
    __m512i cd1 = _mm512_shuffle_i32x4(u[8 + r], u[12 + r], 0xee);
    x[r] = _mm512_shuffle_i32x4(ab0, cd0, 0x88);
    x[4 + r] = _mm512_shuffle_i32x4(ab0, cd0, 0xdd);
    x[8 + r] = _mm512_shuffle_i32x4(ab1, cd1, 0x88);
    x[12 + r] = _mm512_shuffle_i32x4(ab1, cd1, 0xdd);
  }
}

template <class Lane>
KELVOR_TARGET void sixteen(const uint32_t key[8], const Lane* lanes, size_t n) {
  LaneWords<16> w(lanes, n);
  const __m512i c0 = _mm512_set1_epi32(0x61707865), c1 = _mm512_set1_epi32(0x3320646e),
                c2 = _mm512_set1_epi32(0x79622d32), c3 = _mm512_set1_epi32(0x6b206574);
  __m512i x0 = c0, x1 = c1, x2 = c2, x3 = c3;
  __m512i x4 = _mm512_set1_epi32(static_cast<int>(key[0]));
  __m512i x5 = _mm512_set1_epi32(static_cast<int>(key[1]));
  __m512i x6 = _mm512_set1_epi32(static_cast<int>(key[2]));
  __m512i x7 = _mm512_set1_epi32(static_cast<int>(key[3]));
  __m512i x8 = _mm512_set1_epi32(static_cast<int>(key[4]));
  __m512i x9 = _mm512_set1_epi32(static_cast<int>(key[5]));
  __m512i x10 = _mm512_set1_epi32(static_cast<int>(key[6]));
  __m512i x11 = _mm512_set1_epi32(static_cast<int>(key[7]));
  __m512i x12 = _mm512_load_si512(w.block);
  __m512i x13 = _mm512_setzero_si512();
  __m512i x14 = _mm512_load_si512(w.low);
  __m512i x15 = _mm512_load_si512(w.high);
#pragma GCC unroll 10
  KELVOR_ROUNDS
  // The input state is added back; its words are rebuilt rather than kept in registers.
  __m512i x[16] = {
      _mm512_add_epi32(x0, c0),
      _mm512_add_epi32(x1, c1),
      _mm512_add_epi32(x2, c2),
      _mm512_add_epi32(x3, c3),
      _mm512_add_epi32(x4, _mm512_set1_epi32(static_cast<int>(key[0]))),
      _mm512_add_epi32(x5, _mm512_set1_epi32(static_cast<int>(key[1]))),
      _mm512_add_epi32(x6, _mm512_set1_epi32(static_cast<int>(key[2]))),
      _mm512_add_epi32(x7, _mm512_set1_epi32(static_cast<int>(key[3]))),
      _mm512_add_epi32(x8, _mm512_set1_epi32(static_cast<int>(key[4]))),
      _mm512_add_epi32(x9, _mm512_set1_epi32(static_cast<int>(key[5]))),
      _mm512_add_epi32(x10, _mm512_set1_epi32(static_cast<int>(key[6]))),
      _mm512_add_epi32(x11, _mm512_set1_epi32(static_cast<int>(key[7]))),
      _mm512_add_epi32(x12, _mm512_load_si512(w.block)),
      x13,
      _mm512_add_epi32(x14, _mm512_load_si512(w.low)),
      _mm512_add_epi32(x15, _mm512_load_si512(w.high)),
  };
  transpose(x);
#pragma GCC unroll 16
  for (size_t i = 0; i < 16; i++) {
    if (i >= n) break;
    const Lane& l = lanes[i];
    __mmask64 m = l.len >= 64 ? ~__mmask64(0) : (__mmask64(1) << l.len) - 1;
    __m512i v = x[i];
    if (l.in != nullptr) v = _mm512_xor_si512(v, _mm512_maskz_loadu_epi8(m, l.in));
    _mm512_mask_storeu_epi8(l.out, m, v);
  }
}

#undef KELVOR_QR
#undef KELVOR_TARGET

#define KELVOR_TARGET __attribute__((target("avx2")))

// Rotations by 16 and 8 are byte shuffles; by 12 and 7, two shifts.
KELVOR_TARGET inline __m256i rol16(__m256i v) {
  const __m256i order = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13,
                                        12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  return _mm256_shuffle_epi8(v, order);
}
KELVOR_TARGET inline __m256i rol8(__m256i v) {
  const __m256i order = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14,
                                        13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
  return _mm256_shuffle_epi8(v, order);
}
template <int C>
KELVOR_TARGET inline __m256i rol(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi32(v, C), _mm256_srli_epi32(v, 32 - C));
}

#define KELVOR_QR(a, b, c, d)          \
  a = _mm256_add_epi32(a, b);          \
  d = rol16(_mm256_xor_si256(d, a));   \
  c = _mm256_add_epi32(c, d);          \
  b = rol<12>(_mm256_xor_si256(b, c)); \
  a = _mm256_add_epi32(a, b);          \
  d = rol8(_mm256_xor_si256(d, a));    \
  c = _mm256_add_epi32(c, d);          \
  b = rol<7>(_mm256_xor_si256(b, c))

// Eight words of eight blocks: x[w] lane j becomes word w of block j, so that x[j] holds words
// 0..7 (or 8..15) of block j.
KELVOR_TARGET inline void transpose8(__m256i* x) {
  __m256i t[8], u[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(x[i], x[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(x[i], x[i + 1]);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // In half h (lanes 4h..4h+3), u[q] holds words 0..3 and u[4 + q] words 4..7 of block 4h + q.
#pragma GCC unroll 4
  for (int q = 0; q < 4; q++) {
    x[q] = _mm256_permute2x128_si256(u[q], u[4 + q], 0x20);
    x[4 + q] = _mm256_permute2x128_si256(u[q], u[4 + q], 0x31);
  }
}

template <class Lane>
KELVOR_TARGET void eight(const uint32_t key[8], const Lane* lanes, size_t n) {
  LaneWords<8> w(lanes, n);
  const uint32_t consts[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  __m256i in[16];
  for (int i = 0; i < 4; i++) in[i] = _mm256_set1_epi32(static_cast<int>(consts[i]));
  for (int i = 0; i < 8; i++) in[4 + i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  in[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w.block));
  in[13] = _mm256_setzero_si256();
  in[14] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w.low));
  in[15] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w.high));
  __m256i x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5], x6 = in[6],
          x7 = in[7], x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11], x12 = in[12],
          x13 = in[13], x14 = in[14], x15 = in[15];
  KELVOR_ROUNDS
  __m256i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
  for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], in[i]);
  transpose8(x);
  transpose8(x + 8);
  for (size_t i = 0; i < n; i++) {
    const Lane& l = lanes[i];
    if (l.len == 64) {
      __m256i a = x[i], b = x[8 + i];
      if (l.in != nullptr) {
        a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.in)));
        b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.in + 32)));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(l.out), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(l.out + 32), b);
      continue;
    }
    // A short block (a message's last, or a MAC key) through a copy: there are no byte masks
    // here, and a full-width access could reach past the message's buffer.
    alignas(32) uint8_t ks[64];
    _mm256_store_si256(reinterpret_cast<__m256i*>(ks), x[i]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 32), x[8 + i]);
    for (uint32_t b = 0; b < l.len; b++) l.out[b] = l.in != nullptr ? l.in[b] ^ ks[b] : ks[b];
    wipe(ks, sizeof ks);
  }
}

#undef KELVOR_QR
#undef KELVOR_TARGET
#undef KELVOR_ROUNDS

// Asked on first use rather than at start-up, so that other start-up code (a benchmark noting
// the lanes) never reads them before they are set.
bool haveWide() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                      __builtin_cpu_supports("avx512bw"));
  return have;
}
bool haveAvx2() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return have;
}

}  // namespace

bool ChachaLanes::available(CipherLanes width) {
  return width == CipherLanes::kAvx512 ? haveWide() : haveAvx2();
}

CipherLanes ChachaLanes::widest() {
  return haveWide() ? CipherLanes::kAvx512 : CipherLanes::kAvx2;
}

void ChachaLanes::run() {
  if (width_ == CipherLanes::kAvx512) {
    sixteen(key_, lanes_, n_);
  } else {
    eight(key_, lanes_, std::min<size_t>(n_, 8));
    if (n_ > 8) eight(key_, lanes_ + 8, n_ - 8);
  }
  n_ = 0;
}

#else

bool ChachaLanes::available(CipherLanes) {
  return false;
}

CipherLanes ChachaLanes::widest() {
  return CipherLanes::kAvx2;
}

void ChachaLanes::run() {
  n_ = 0;  // never used where available() is false
}

#endif

}  // namespace kelvor::wg
