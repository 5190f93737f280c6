#include "wireguard/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "wireguard/chacha_lanes.h"
#include "wireguard/keys.h"
#include "wireguard/messages.h"
#include "wireguard/poly_lanes.h"

namespace kelvor::wg {
namespace {

// A message is sealed and opened with the plain ChaCha20 stream cipher and a separate Poly1305
// rather than the library's combined cipher. The combined one runs the ChaCha20 core three
// times per packet (the one-time key block, the payload's whole blocks, its partial last
// block), and the two single-block runs take the library's slow short path and cost about as
// much as the bulk between them. Here one run of the stream over zeros gives block 0, whose
// first half keys Poly1305, and from byte 64 on (block 1, as the construction wants) the
// keystream for the payload, in whole blocks only.
constexpr size_t kBlock = 64;
// Keystream made in one run: the largest payload the device seals (a 64 KiB datagram, padded)
// in whole blocks. Longer messages, which the protocol never carries, go in pieces of this size.
constexpr size_t kPiece = 65536;
constexpr size_t kScratch = kBlock + kPiece;

// The stream cipher's input. Never written.
alignas(64) uint8_t zeros[kScratch];

size_t wholeBlocks(size_t n) {
  return (n + kBlock - 1) & ~(kBlock - 1);
}

// Cipher and MAC are fetched from the provider once for the process: naming them on every
// packet would repeat the provider look-up on the hot path.
const EVP_CIPHER* chacha20() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (cipher == nullptr) std::abort();
  return cipher;
}
EVP_MAC* poly1305() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac == nullptr) std::abort();
  return mac;
}

// Constant time, and in four words rather than the library's byte loop.
bool sameKey(const uint8_t a[32], const uint8_t b[32]) {
  uint64_t diff = 0;
  for (int i = 0; i < 4; i++) {
    uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// A stream context remembers the key it was last given: consecutive packets of one session (the
// common case, a batch at a time) then set only their nonce, which skips the key's set-up inside
// the library on every packet. One context per direction, so that a thread that both seals and
// opens keeps both keys.
struct KeyedStream {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {};
  bool keyed = false;

  KeyedStream() {
    if (ctx == nullptr || EVP_CipherInit_ex2(ctx, chacha20(), nullptr, nullptr, 1, nullptr) <= 0)
      std::abort();
  }
  ~KeyedStream() {
    wipe(key, sizeof key);
    EVP_CIPHER_CTX_free(ctx);
  }
  KeyedStream(const KeyedStream&) = delete;
  KeyedStream& operator=(const KeyedStream&) = delete;

  // Places the stream at block 0 of (k, nonce); the key is set only when it differs from the
  // last one.
  bool start(const uint8_t k[32], const uint8_t nonce[12]) {
    // The cipher's 16-byte IV is the 32-bit little-endian block counter, then the nonce.
    uint8_t iv[16] = {};
    std::memcpy(iv + 4, nonce, 12);
    bool same = keyed && sameKey(key, k);
    if (EVP_CipherInit_ex2(ctx, nullptr, same ? nullptr : k, iv, 1, nullptr) <= 0) {
      keyed = false;
      return false;
    }
    if (!same) {
      std::memcpy(key, k, sizeof key);
      keyed = true;
    }
    return true;
  }
  // The next n bytes of keystream (n whole blocks) into out.
  bool next(uint8_t* out, size_t n) {
    int len = 0;
    return EVP_CipherUpdate(ctx, out, &len, zeros, static_cast<int>(n)) > 0 &&
           static_cast<size_t>(len) == n;
  }
};

// What a thread needs to seal and open: the two stream contexts, one Poly1305 context and the
// keystream scratch.
struct ThreadAead {
  KeyedStream sealer, opener;
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(poly1305());
  uint8_t* stream = static_cast<uint8_t*>(std::aligned_alloc(64, kScratch));

  ThreadAead() {
    if (mac == nullptr || stream == nullptr) std::abort();
  }
  ~ThreadAead() {
    wipe(stream, kScratch);
    std::free(stream);
    EVP_MAC_CTX_free(mac);
  }
  ThreadAead(const ThreadAead&) = delete;
  ThreadAead& operator=(const ThreadAead&) = delete;
};
ThreadAead& threadAead() {
  thread_local ThreadAead t;
  return t;
}

// out = in ^ ks over n bytes; out may equal in. Every byte of every packet passes through here
// on both sealing and opening, so with AVX2 it goes 64 bytes a step.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void xorWide(uint8_t*& out, const uint8_t*& in, const uint8_t*& ks,
                                             size_t& n) {
  for (; n >= 64; out += 64, in += 64, ks += 64, n -= 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks)));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks + 32)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b);
  }
}
const bool kWideXor = __builtin_cpu_supports("avx2");
#endif

void xorStream(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
#if defined(__x86_64__)
  if (kWideXor) xorWide(out, in, ks, n);
#endif
  for (; n >= 8; out += 8, in += 8, ks += 8, n -= 8) {
    uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, ks, 8);
    a ^= b;
    std::memcpy(out, &a, 8);
  }
  for (; n > 0; out++, in++, ks++, n--) *out = *in ^ *ks;
}

// Keys Poly1305 with the first 32 bytes of block 0, which are wiped as soon as the MAC holds
// them: they are the message's one-time key.
bool keyMac(EVP_MAC_CTX* mac, uint8_t* block0) {
  bool ok = EVP_MAC_init(mac, block0, 32, nullptr) > 0;
  wipe(block0, 32);
  return ok;
}

// The tag over ad || pad16 || ct || pad16 || le64(|ad|) || le64(|ct|). The ciphertext's
// padding and the two lengths go in as one tail, so the ciphertext is a single update.
bool finishTag(EVP_MAC_CTX* mac, std::span<const uint8_t> ad, const uint8_t* ct, size_t n,
               uint8_t tag[kTagSize]) {
  static const uint8_t pad[16] = {};
  if (!ad.empty()) {
    if (EVP_MAC_update(mac, ad.data(), ad.size()) <= 0) return false;
    if (ad.size() % 16 != 0 && EVP_MAC_update(mac, pad, 16 - ad.size() % 16) <= 0) return false;
  }
  if (n > 0 && EVP_MAC_update(mac, ct, n) <= 0) return false;
  uint8_t tail[32] = {};
  size_t padLen = (16 - n % 16) % 16;
  putLe64(tail + padLen, ad.size());
  putLe64(tail + padLen + 8, n);
  if (EVP_MAC_update(mac, tail, padLen + 16) <= 0) return false;
  size_t len = 0;
  return EVP_MAC_final(mac, tag, &len, kTagSize) > 0 && len == kTagSize;
}

// Starts the stream at block 0 and makes the keystream of the Poly1305 key and the payload's
// first piece, then keys the MAC. The scratch then holds the keystream for bytes [0, first)
// from offset 64 on.
bool begin(ThreadAead& t, KeyedStream& s, const uint8_t key[32], const uint8_t nonce[12],
           size_t first) {
  if (!s.start(key, nonce) || !s.next(t.stream, kBlock + wholeBlocks(first))) {
    wipe(t.stream, 32);
    return false;
  }
  return keyMac(t.mac, t.stream);
}

// out = in ^ keystream over the payload's n bytes; the first piece's keystream is in the
// scratch already, later pieces are made into it in turn.
bool applyStream(ThreadAead& t, KeyedStream& s, uint8_t* out, const uint8_t* in, size_t first,
                 size_t n) {
  xorStream(out, in, t.stream + kBlock, first);
  for (size_t done = first; done < n;) {
    size_t piece = std::min(n - done, kPiece);
    if (!s.next(t.stream, wholeBlocks(piece))) return false;
    xorStream(out + done, in + done, t.stream, piece);
    done += piece;
  }
  return true;
}

bool seal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* plain,
          size_t n, std::span<const uint8_t> ad) {
  ThreadAead& t = threadAead();
  size_t first = std::min(n, kPiece);
  return begin(t, t.sealer, key, nonce, first) && applyStream(t, t.sealer, out, plain, first, n) &&
         finishTag(t.mac, ad, out, n, out + n);
}

// Verifies the tag over the ciphertext before anything is deciphered, so a forgery never
// produces plaintext.
bool open(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* sealed,
          size_t n, std::span<const uint8_t> ad) {
  if (n < kTagSize) return false;
  size_t m = n - kTagSize;
  ThreadAead& t = threadAead();
  size_t first = std::min(m, kPiece);
  uint8_t tag[kTagSize];
  return begin(t, t.opener, key, nonce, first) && finishTag(t.mac, ad, sealed, m, tag) &&
         CRYPTO_memcmp(tag, sealed + m, kTagSize) == 0 &&
         applyStream(t, t.opener, out, sealed, first, m);
}

// A failed open leaves nothing in the output buffer, not even what it held before.
bool openOrWipe(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], const uint8_t* sealed,
                size_t n, std::span<const uint8_t> ad) {
  if (open(out, key, nonce, sealed, n, ad)) return true;
  if (n >= kTagSize) wipe(out, n - kTagSize);
  return false;
}

void counterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  putLe64(nonce + 4, counter);
}

// Feeds the lanes the blocks of one or more sessions' messages, setting the key as it changes.
class LaneFeed {
 public:
  explicit LaneFeed(CipherLanes width) : lanes_(width) {}
  // Block 0 of m, whose first half is the message's MAC key.
  void macKey(const AeadMessage& m, uint8_t key[32]) {
    use(m);
    lanes_.add(m.counter, 0, nullptr, key, 32);
  }
  // The keystream from block 1 on over m's first n bytes, in place.
  void payload(const AeadMessage& m, size_t n) {
    use(m);
    uint32_t block = 1;
    for (size_t at = 0; at < n; at += kBlock, block++)
      lanes_.add(m.counter, block, m.data + at, m.data + at,
                 static_cast<uint32_t>(std::min(kBlock, n - at)));
  }
  void flush() { lanes_.flush(); }

 private:
  void use(const AeadMessage& m) {
    if (m.key == key_) return;
    lanes_.setKey(m.key);
    key_ = m.key;
  }
  ChachaLanes lanes_;
  const uint8_t* key_ = nullptr;
};

std::atomic<AeadLanes> lanesOn{AeadLanes::kAll};

// The lanes a batch call uses, as setAeadLanes chose them and the processor allows.
struct LaneChoice {
  bool cipher = false;
  CipherLanes width = CipherLanes::kAvx2;
  std::optional<TagLanes> tags;
  // Longer payloads go a message at a time through the library: with AVX2 only, its stream
  // cipher runs a long message's blocks faster than the eight lanes do, which win on the short
  // messages by sparing them the library's set-up (measured: 64 bytes 63 ns against 200 per
  // message, 1,420 bytes 767 ns against 534).
  size_t laneMax = SIZE_MAX;
};
LaneChoice laneChoice() {
  AeadLanes on = lanesOn.load(std::memory_order_relaxed);
  LaneChoice c;
  c.width = on == AeadLanes::kAvx2 ? CipherLanes::kAvx2 : ChachaLanes::widest();
  c.cipher = on != AeadLanes::kNone && ChachaLanes::available(c.width);
  if (c.width == CipherLanes::kAvx2) c.laneMax = 512;
  if (on == AeadLanes::kAll && tagLanesAvailable(TagLanes::kIfma))
    c.tags = TagLanes::kIfma;
  else if ((on == AeadLanes::kAll || on == AeadLanes::kAvx2) && tagLanesAvailable(TagLanes::kAvx2))
    c.tags = TagLanes::kAvx2;
  return c;
}

// What a batch call needs for each group: the lanes, and the group's MAC keys.
struct GroupWork {
  ThreadAead& aead = threadAead();
  LaneFeed feed;
  const std::optional<TagLanes> tagLanes;
  uint8_t keys[kAeadGroup][32];

  explicit GroupWork(const LaneChoice& c) : feed(c.width), tagLanes(c.tags) {}
  GroupWork(const GroupWork&) = delete;
  GroupWork& operator=(const GroupWork&) = delete;

  // The tags of jobs, keyed from keys; the keys are wiped after. False when the library fails.
  bool tags(std::span<const PolyJob> jobs) {
    bool ok = true;
    if (tagLanes) {
      transportTags(jobs, *tagLanes);
    } else {
      for (const PolyJob& j : jobs)
        ok = ok && EVP_MAC_init(aead.mac, j.key, 32, nullptr) > 0 &&
             finishTag(aead.mac, {}, j.data, j.len, j.tag);
    }
    wipe(keys, sizeof keys);
    return ok;
  }
};

}  // namespace

void setAeadLanes(AeadLanes lanes) {
  lanesOn.store(lanes, std::memory_order_relaxed);
}

void aeadSealMany(std::span<AeadMessage> msgs) {
  LaneChoice c = laneChoice();
  if (!c.cipher) {
    for (auto& m : msgs) {
      aeadSeal(m.data, m.key, m.counter, m.data, m.len, {});
      m.ok = true;
    }
    return;
  }
  GroupWork w(c);
  for (size_t start = 0; start < msgs.size(); start += kAeadGroup) {
    auto group = msgs.subspan(start, std::min(kAeadGroup, msgs.size() - start));
    // The group's blocks, MAC keys and payload alike, share the lanes; the tags follow while
    // the group is still in the cache.
    PolyJob jobs[kAeadGroup];
    size_t k = 0;
    for (auto& m : group) {
      m.ok = true;
      if (m.len > c.laneMax) {
        aeadSeal(m.data, m.key, m.counter, m.data, m.len, {});
        continue;
      }
      w.feed.macKey(m, w.keys[k]);
      w.feed.payload(m, m.len);
      jobs[k] = {w.keys[k], m.data, m.len, m.data + m.len};
      k++;
    }
    w.feed.flush();
    if (!w.tags(std::span<const PolyJob>(jobs, k))) std::abort();
  }
}

void aeadOpenMany(std::span<AeadMessage> msgs) {
  LaneChoice c = laneChoice();
  if (!c.cipher) {
    for (auto& m : msgs) m.ok = aeadOpen(m.data, m.key, m.counter, m.data, m.len, {});
    return;
  }
  GroupWork w(c);
  for (size_t start = 0; start < msgs.size(); start += kAeadGroup) {
    auto group = msgs.subspan(start, std::min(kAeadGroup, msgs.size() - start));
    // The MAC keys of the whole group first; only messages whose tag verifies are deciphered,
    // so a forgery never produces plaintext.
    PolyJob jobs[kAeadGroup];
    uint8_t tags[kAeadGroup][kTagSize];
    size_t of[kAeadGroup], k = 0;
    bool inLanes[kAeadGroup] = {};
    for (size_t i = 0; i < group.size(); i++) {
      AeadMessage& m = group[i];
      m.ok = false;
      if (m.len < kTagSize) continue;
      if (m.len - kTagSize > c.laneMax) {
        m.ok = aeadOpen(m.data, m.key, m.counter, m.data, m.len, {});
        continue;
      }
      inLanes[i] = true;
      w.feed.macKey(m, w.keys[i]);
      jobs[k] = {w.keys[i], m.data, m.len - kTagSize, tags[k]};
      of[k++] = i;
    }
    w.feed.flush();
    bool made = w.tags(std::span<const PolyJob>(jobs, k));
    for (size_t j = 0; j < k; j++) {
      AeadMessage& m = group[of[j]];
      m.ok = made && CRYPTO_memcmp(tags[j], m.data + m.len - kTagSize, kTagSize) == 0;
    }
    for (size_t i = 0; i < group.size(); i++)
      if (inLanes[i] && group[i].ok) w.feed.payload(group[i], group[i].len - kTagSize);
    w.feed.flush();
    for (size_t i = 0; i < group.size(); i++)
      if (inLanes[i] && !group[i].ok) wipe(group[i].data, group[i].len - kTagSize);
  }
}

void aeadSealNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                   const uint8_t* plain, size_t n, std::span<const uint8_t> ad) {
  if (!seal(out, key, nonce, plain, n, ad)) std::abort();
}

void aeadSeal(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* plain, size_t n,
              std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  counterNonce(nonce, counter);
  aeadSealNonce(out, key, nonce, plain, n, ad);
}

bool aeadOpen(uint8_t* out, const uint8_t key[32], uint64_t counter, const uint8_t* sealed,
              size_t n, std::span<const uint8_t> ad) {
  uint8_t nonce[12];
  counterNonce(nonce, counter);
  return openOrWipe(out, key, nonce, sealed, n, ad);
}

bool aeadOpenNonce(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12],
                   const uint8_t* sealed, size_t n, std::span<const uint8_t> ad) {
  return openOrWipe(out, key, nonce, sealed, n, ad);
}

static inline uint32_t rotl(uint32_t v, int c) {
  return (v << c) | (v >> (32 - c));
}
static inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
#define KELVOR_QR(a, b, c, d) \
  a += b;                     \
  d = rotl(d ^ a, 16);        \
  c += d;                     \
  b = rotl(b ^ c, 12);        \
  a += b;                     \
  d = rotl(d ^ a, 8);         \
  c += d;                     \
  b = rotl(b ^ c, 7)

void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = load32(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32(nonce + 4 * i);
  for (int round = 0; round < 10; round++) {
    KELVOR_QR(x[0], x[4], x[8], x[12]);
    KELVOR_QR(x[1], x[5], x[9], x[13]);
    KELVOR_QR(x[2], x[6], x[10], x[14]);
    KELVOR_QR(x[3], x[7], x[11], x[15]);
    KELVOR_QR(x[0], x[5], x[10], x[15]);
    KELVOR_QR(x[1], x[6], x[11], x[12]);
    KELVOR_QR(x[2], x[7], x[8], x[13]);
    KELVOR_QR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 4; i++) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) store32(out + 16 + 4 * i, x[12 + i]);
  wipe(x, sizeof x);
}
#undef KELVOR_QR

static void xnonce(uint8_t subkey[32], uint8_t nonce12[12], const uint8_t key[32],
                   const uint8_t nonce[24]) {
  hchacha20(subkey, key, nonce);
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, nonce + 16, 8);
}

void xaeadSeal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* plain,
               size_t n, std::span<const uint8_t> ad) {
  uint8_t subkey[32], n12[12];
  xnonce(subkey, n12, key, nonce);
  bool ok = seal(out, subkey, n12, plain, n, ad);
  wipe(subkey, sizeof subkey);
  if (!ok) std::abort();
}

bool xaeadOpen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24], const uint8_t* sealed,
               size_t n, std::span<const uint8_t> ad) {
  if (n < kTagSize) return false;
  uint8_t subkey[32], n12[12];
  xnonce(subkey, n12, key, nonce);
  bool ok = openOrWipe(out, subkey, n12, sealed, n, ad);
  wipe(subkey, sizeof subkey);
  return ok;
}

}  // namespace kelvor::wg
