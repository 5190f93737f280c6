#include "wireguard/chacha_lanes.h"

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

struct LaneWords {
  alignas(64) uint32_t block[16];
  alignas(64) uint32_t low[16];
  alignas(64) uint32_t high[16];
};

template <class Lane>
KELVOR_TARGET void sixteen(const uint32_t key[8], const Lane* lanes, size_t n) {
  LaneWords w{};
  for (size_t i = 0; i < n; i++) {
    w.block[i] = lanes[i].block;
    w.low[i] = static_cast<uint32_t>(lanes[i].counter);
    w.high[i] = static_cast<uint32_t>(lanes[i].counter >> 32);
  }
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
  for (int round = 0; round < 10; round++) {
    KELVOR_QR(x0, x4, x8, x12);
    KELVOR_QR(x1, x5, x9, x13);
    KELVOR_QR(x2, x6, x10, x14);
    KELVOR_QR(x3, x7, x11, x15);
    KELVOR_QR(x0, x5, x10, x15);
    KELVOR_QR(x1, x6, x11, x12);
    KELVOR_QR(x2, x7, x8, x13);
    KELVOR_QR(x3, x4, x9, x14);
  }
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

const bool kHaveLanes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");

}  // namespace

bool ChachaLanes::available() {
  return kHaveLanes;
}

void ChachaLanes::run() {
  sixteen(key_, lanes_, n_);
  n_ = 0;
}

#else

bool ChachaLanes::available() {
  return false;
}

void ChachaLanes::run() {
  n_ = 0;  // never used where available() is false
}

#endif

}  // namespace kelvor::wg
