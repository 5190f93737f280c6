// Published vectors for the primitives (RFC 7748, RFC 8439, the XChaCha20 draft, the BLAKE2
// reference answers) and, where none are published (HMAC-BLAKE2s, the KDF, the 16-byte keyed
// BLAKE2s), values from Python's hashlib as an independent implementation.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "internal/base/encoding.h"
#include "wireguard/aead.h"
#include "wireguard/blake2s.h"
#include "wireguard/keys.h"
#include "wireguard/poly_lanes.h"

namespace kelvor::wg {
namespace {

Bytes hex(std::string_view s) {
  return hexDecode(s).value();
}
Key key(std::string_view s) {
  return keyFromHex(s).value();
}
std::string hexOf(const uint8_t* p, size_t n) {
  return hexEncode(p, n);
}
Span bytesOf(std::string_view s) {
  return Span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Blake2sTest, HashAndKeyedVectors) {
  uint8_t out[32];
  blake2sHash(out, {bytesOf("abc")});
  EXPECT_EQ(hexOf(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input gives the same digest as the whole.
  blake2sHash(out, {bytesOf("a"), bytesOf("bc")});
  EXPECT_EQ(hexOf(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  Bytes k = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  blake2sMac(out, 32, Span(k), {Span()});
  EXPECT_EQ(hexOf(out, 32), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // The 16-byte MAC is its own digest length, not a truncated 32-byte one.
  blake2sMac(out, 16, Span(k), {bytesOf("hello")});
  EXPECT_EQ(hexOf(out, 16), "1f946dc212a39570bc06fd378517a91e");
}

TEST(Blake2sTest, HmacAndKdf) {
  uint8_t out[32];
  hmacBlake2s(out, bytesOf("key"), bytesOf("The quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(hexOf(out, 32), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");

  Bytes ck = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  uint8_t a[32], b[32], c[32];
  kdf({a, b, c}, ck.data(), bytesOf("input"));
  EXPECT_EQ(hexOf(a, 32), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(hexOf(b, 32), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(hexOf(c, 32), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  // The output may overwrite the chaining key it was derived from.
  uint8_t chained[32];
  std::memcpy(chained, ck.data(), 32);
  kdf({chained}, chained, bytesOf("input"));
  EXPECT_EQ(hexOf(chained, 32), hexOf(a, 32));
}

TEST(X25519Test, Rfc7748Vectors) {
  Key alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(keyToHex(publicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(keyToHex(publicKey(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1, s2;
  ASSERT_TRUE(dh(s1, alice, publicKey(bob)));
  ASSERT_TRUE(dh(s2, bob, publicKey(alice)));
  EXPECT_EQ(keyToHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  // Given the private key's public key as well, the same secret.
  Key s3;
  ASSERT_TRUE(dh(s3, bob, publicKey(bob), publicKey(alice)));
  EXPECT_EQ(s3, s1);
  // A low-order point (zero) gives an all-zero secret, which is refused, either way.
  Key zero{};
  EXPECT_FALSE(dh(s1, alice, zero));
  EXPECT_TRUE(isZero(s1));
  EXPECT_FALSE(dh(s3, alice, publicKey(alice), zero));
  EXPECT_TRUE(isZero(s3));

  Key fresh = generatePrivateKey();
  EXPECT_EQ(fresh[0] & 7, 0);
  EXPECT_EQ(fresh[31] & 0xc0, 0x40);
}

constexpr char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

TEST(AeadTest, Rfc8439Vector) {
  Bytes k = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("070000004041424344454647");
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt = kSunscreen;
  Bytes out(pt.size() + 16);
  aeadSealNonce(out.data(), k.data(), nonce.data(), bytesOf(pt).data(), pt.size(), Span(ad));
  EXPECT_EQ(hexEncode(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fa"
            "fb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4"
            "fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  Bytes back(pt.size());
  ASSERT_TRUE(aeadOpenNonce(back.data(), k.data(), nonce.data(), out.data(), out.size(), Span(ad)));
  EXPECT_EQ(std::string(back.begin(), back.end()), pt);
}

TEST(AeadTest, CounterNonceAndForgeries) {
  // The counter goes little-endian after four zero bytes (checked against Python's
  // cryptography package).
  Bytes k = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  uint8_t out[9 + 16];
  aeadSeal(out, k.data(), 0x0102030405060708ULL, bytesOf("wireguard").data(), 9, bytesOf("ad"));
  EXPECT_EQ(hexOf(out, sizeof out), "83d89cde37af3aaf4710985da42bf42b712a40fa880f5467ec");

  struct Case {
    const char* name;
    int flipByte;  // -1: none
    uint64_t counter;
    std::string ad;
    bool ok;
    bool otherKey = false;  // the key's last byte differs
  } cases[] = {
      {"intact", -1, 0x0102030405060708ULL, "ad", true},
      {"flipped ciphertext", 3, 0x0102030405060708ULL, "ad", false},
      {"flipped tag", 20, 0x0102030405060708ULL, "ad", false},
      {"other counter", -1, 1, "ad", false},
      {"other data", -1, 0x0102030405060708ULL, "ae", false},
      // A thread's context keeps its last key; a new one must still take effect, and the old
      // one again after it.
      {"other key", -1, 0x0102030405060708ULL, "ad", false, true},
      {"intact after another key", -1, 0x0102030405060708ULL, "ad", true},
  };
  Bytes k2 = k;
  k2.back() ^= 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t sealed[sizeof out];
    std::memcpy(sealed, out, sizeof out);
    if (c.flipByte >= 0) sealed[c.flipByte] ^= 1;
    uint8_t plain[9];
    const Bytes& key = c.otherKey ? k2 : k;
    EXPECT_EQ(aeadOpen(plain, key.data(), c.counter, sealed, sizeof sealed, bytesOf(c.ad)), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(plain, plain + 9), "wireguard");
    } else {
      EXPECT_TRUE(isZero(plain, 9));  // nothing of a forgery is left behind
    }
  }
  uint8_t tiny[4];
  EXPECT_FALSE(aeadOpen(tiny, k.data(), 0, out, 15, Span()));
  // Sealing switches keys the same way.
  uint8_t other[sizeof out], again[sizeof out];
  aeadSeal(other, k2.data(), 0x0102030405060708ULL, bytesOf("wireguard").data(), 9, bytesOf("ad"));
  aeadSeal(again, k.data(), 0x0102030405060708ULL, bytesOf("wireguard").data(), 9, bytesOf("ad"));
  EXPECT_NE(hexOf(other, sizeof other), hexOf(out, sizeof out));
  EXPECT_EQ(hexOf(again, sizeof again), hexOf(out, sizeof out));
}

TEST(AeadTest, XChaCha20Vectors) {
  // HChaCha20 and AEAD_XChaCha20_Poly1305 vectors of the IETF XChaCha draft.
  Bytes k = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes n = hex("000000090000004a0000000031415927");
  uint8_t sub[32];
  hchacha20(sub, k.data(), n.data());
  EXPECT_EQ(hexOf(sub, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  Bytes key2 = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes iv = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt = kSunscreen;
  Bytes out(pt.size() + 16);
  xaeadSeal(out.data(), key2.data(), iv.data(), bytesOf(pt).data(), pt.size(), Span(ad));
  EXPECT_EQ(hexEncode(out),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3"
            "a82f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2b"
            "c369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  Bytes back(pt.size());
  ASSERT_TRUE(xaeadOpen(back.data(), key2.data(), iv.data(), out.data(), out.size(), Span(ad)));
  out[0] ^= 1;
  EXPECT_FALSE(xaeadOpen(back.data(), key2.data(), iv.data(), out.data(), out.size(), Span(ad)));
}

// The library's own ChaCha20-Poly1305 cipher as the reference for the construction.
Bytes librarySeal(const uint8_t key[32], const uint8_t nonce[12], const Bytes& plain,
                  const Bytes& ad) {
  Bytes out(plain.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key, nonce, nullptr) > 0 &&
      (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), ad.size()) > 0) &&
      (plain.empty() || EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), plain.size()) > 0) &&
      EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len) > 0 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) > 0;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

TEST(AeadTest, MatchesLibraryAead) {
  Bytes k = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  const uint64_t counter = 0x1122334455667788ULL;
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  // Around the 16-byte Poly1305 and 64-byte ChaCha20 blocks, a full packet, the largest
  // datagram, and one longer than the keystream made in one run; associated data absent, padded
  // and a whole number of blocks (the handshake's hash).
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 127, 1424, 65535, 140001}) {
    for (size_t adLen : {0, 13, 32}) {
      SCOPED_TRACE("length " + std::to_string(n) + ", data " + std::to_string(adLen));
      Bytes plain(n), ad(adLen, 0xa5);
      for (size_t i = 0; i < n; i++) plain[i] = static_cast<uint8_t>(i * 31 + 7);
      Bytes want = librarySeal(k.data(), nonce, plain, ad);

      Bytes sealed(n + kTagSize), inPlace = plain;
      aeadSeal(sealed.data(), k.data(), counter, plain.data(), n, Span(ad));
      EXPECT_EQ(sealed, want);
      inPlace.resize(n + kTagSize);
      aeadSealNonce(inPlace.data(), k.data(), nonce, inPlace.data(), n, Span(ad));
      EXPECT_EQ(inPlace, want);

      Bytes back(n, 0xee);
      ASSERT_TRUE(aeadOpen(back.data(), k.data(), counter, want.data(), want.size(), Span(ad)));
      EXPECT_EQ(back, plain);
      ASSERT_TRUE(
          aeadOpenNonce(inPlace.data(), k.data(), nonce, inPlace.data(), inPlace.size(), Span(ad)));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin()));

      // A flipped bit in the ciphertext (first, middle, last byte) or the tag (first, last
      // byte), or another counter: nothing opens, and no plaintext is left in either place.
      std::vector<std::pair<size_t, uint64_t>> forgeries = {
          {n, counter}, {n + kTagSize - 1, counter}, {SIZE_MAX, counter + 1}};
      if (n > 0)
        forgeries.insert(forgeries.end(), {{0, counter}, {n / 2, counter}, {n - 1, counter}});
      for (auto [at, c] : forgeries) {
        SCOPED_TRACE("flip at " + std::to_string(at) + ", counter " + std::to_string(c));
        Bytes forged = want;
        if (at != SIZE_MAX) forged[at] ^= static_cast<uint8_t>(1 << (at % 8));
        Bytes out(n, 0xee);
        EXPECT_FALSE(aeadOpen(out.data(), k.data(), c, forged.data(), forged.size(), Span(ad)));
        EXPECT_TRUE(isZero(out.data(), n));
        EXPECT_FALSE(aeadOpen(forged.data(), k.data(), c, forged.data(), forged.size(), Span(ad)));
        EXPECT_TRUE(isZero(forged.data(), n));
      }
    }
  }
}

// A batch as the device hands it over: groups cut across, runs of two sessions, counters past 32
// bits, lengths around the block sizes; then forgeries mixed in among good messages.
void checkBatches() {
  Bytes k1 = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  Bytes k2 = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const size_t lengths[] = {1424, 0, 16, 1, 63, 64, 65, 128, 1420, 48, 65535, 15, 17, 1360, 96};
  struct Case {
    const uint8_t* key;
    uint64_t counter;
    Bytes plain, sealed;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < 41; i++) {
    Case c;
    c.key = (i / 7) % 2 == 0 ? k1.data() : k2.data();
    c.counter = i % 5 == 0 ? (uint64_t(i) << 33) + 0xfffffff0ULL : i * 977;
    c.plain.resize(lengths[i % std::size(lengths)]);
    for (size_t b = 0; b < c.plain.size(); b++) c.plain[b] = static_cast<uint8_t>(b * 13 + i);
    uint8_t nonce[12] = {};
    for (int b = 0; b < 8; b++) nonce[4 + b] = static_cast<uint8_t>(c.counter >> (8 * b));
    c.sealed = librarySeal(c.key, nonce, c.plain, {});
    cases.push_back(std::move(c));
  }
  std::vector<Bytes> bufs;
  std::vector<AeadMessage> msgs;
  for (auto& c : cases) {
    bufs.push_back(c.plain);
    bufs.back().resize(c.plain.size() + kTagSize);
  }
  for (size_t i = 0; i < cases.size(); i++)
    msgs.push_back({cases[i].key, cases[i].counter, bufs[i].data(), cases[i].plain.size()});
  aeadSealMany(msgs);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_TRUE(msgs[i].ok);
    EXPECT_EQ(bufs[i], cases[i].sealed);
  }

  // Every third message forged: a flipped bit in the ciphertext or the tag, or another counter;
  // one message too short to hold a tag.
  std::vector<bool> good(cases.size(), true);
  msgs.clear();
  for (size_t i = 0; i < cases.size(); i++) {
    bufs[i] = cases[i].sealed;
    uint64_t counter = cases[i].counter;
    if (i % 3 == 1) {
      good[i] = false;
      if (i % 2 == 0)
        counter++;
      else
        bufs[i][(i * 7) % bufs[i].size()] ^= 0x10;
    }
    msgs.push_back({cases[i].key, counter, bufs[i].data(), bufs[i].size()});
  }
  Bytes tiny = {1, 2, 3};
  msgs.push_back({k1.data(), 0, tiny.data(), tiny.size()});
  msgs.back().ok = true;
  aeadOpenMany(msgs);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("message " + std::to_string(i));
    size_t n = cases[i].plain.size();
    ASSERT_EQ(msgs[i].ok, good[i]);
    if (good[i])
      EXPECT_TRUE(std::equal(cases[i].plain.begin(), cases[i].plain.end(), bufs[i].begin()));
    else
      EXPECT_TRUE(isZero(bufs[i].data(), n));
  }
  EXPECT_FALSE(msgs.back().ok);
}

// Every way the batch calls can run; on this processor those it lacks fall back to the next
// narrower, so each is still checked.
constexpr AeadLanes kEveryLanes[] = {AeadLanes::kAll, AeadLanes::kAvx2, AeadLanes::kCipherOnly,
                                     AeadLanes::kNone};

TEST(AeadTest, BatchesMatchOneAtATime) {
  for (AeadLanes lanes : kEveryLanes) {
    SCOPED_TRACE("lanes " + std::to_string(static_cast<int>(lanes)));
    setAeadLanes(lanes);
    checkBatches();
  }
  setAeadLanes(AeadLanes::kAll);
}

// One batch of every length up to 200 (so that messages end at every offset in the cipher's and
// the tag's blocks, side by side), a packet and the largest datagrams, against the library's
// cipher; all-ones keys and data drive the carries hardest. Then every fourth message forged.
TEST(AeadTest, BatchesMatchLibraryAtEveryLength) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  lengths.insert(lengths.end(), {1424, 65535, 65536});
  for (bool allOnes : {true, false}) {
    Bytes key(32, 0xff);
    if (!allOnes)
      for (size_t b = 0; b < key.size(); b++) key[b] = static_cast<uint8_t>(b * 29 + 3);
    std::vector<Bytes> plain, want;
    for (size_t i = 0; i < lengths.size(); i++) {
      Bytes p(lengths[i], 0xff);
      if (!allOnes)
        for (size_t b = 0; b < p.size(); b++) p[b] = static_cast<uint8_t>(b * 131 + i);
      uint8_t nonce[12] = {};
      for (int b = 0; b < 8; b++) nonce[4 + b] = static_cast<uint8_t>((i * 0x1000001) >> (8 * b));
      want.push_back(librarySeal(key.data(), nonce, p, {}));
      plain.push_back(std::move(p));
    }
    for (AeadLanes lanes : kEveryLanes) {
      SCOPED_TRACE(std::string(allOnes ? "all ones" : "mixed") + ", lanes " +
                   std::to_string(static_cast<int>(lanes)));
      setAeadLanes(lanes);
      std::vector<Bytes> bufs;
      std::vector<AeadMessage> msgs;
      for (size_t i = 0; i < lengths.size(); i++) {
        bufs.push_back(plain[i]);
        bufs.back().resize(lengths[i] + kTagSize);
      }
      for (size_t i = 0; i < lengths.size(); i++)
        msgs.push_back({key.data(), i * 0x1000001, bufs[i].data(), lengths[i]});
      aeadSealMany(msgs);
      for (size_t i = 0; i < lengths.size(); i++)
        EXPECT_TRUE(bufs[i] == want[i]) << "sealing length " << lengths[i];

      for (size_t i = 0; i < lengths.size(); i++) {
        msgs[i].len = bufs[i].size();
        if (i % 4 == 3) bufs[i][(i * 7) % bufs[i].size()] ^= 0x01;
      }
      aeadOpenMany(msgs);
      for (size_t i = 0; i < lengths.size(); i++) {
        size_t n = lengths[i];
        EXPECT_EQ(msgs[i].ok, i % 4 != 3) << "opening length " << n;
        if (i % 4 != 3)
          EXPECT_TRUE(std::equal(plain[i].begin(), plain[i].end(), bufs[i].begin())) << n;
        else
          EXPECT_TRUE(isZero(bufs[i].data(), n)) << "forged length " << n;
      }
    }
  }
  setAeadLanes(AeadLanes::kAll);
}

// The tag lanes against the library's Poly1305 over the same input (ciphertext, zero padding,
// lengths): every length up to 200 side by side in eights, so lanes end at different blocks,
// and all-ones keys and data, which drive the carries hardest.
TEST(AeadTest, TagLanesMatchLibraryMac) {
  if (!tagLanesAvailable(TagLanes::kAvx2)) GTEST_SKIP() << "no tag lanes on this processor";
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  ASSERT_NE(mac, nullptr);
  auto libraryTag = [&](const uint8_t key[32], const Bytes& data) {
    Bytes input = data;
    input.resize((data.size() + 15) / 16 * 16 + 16);
    for (int b = 0; b < 8; b++)
      input[input.size() - 8 + b] = static_cast<uint8_t>(data.size() >> (8 * b));
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    Bytes tag(16);
    size_t len = 0;
    EXPECT_TRUE(EVP_MAC_init(ctx, key, 32, nullptr) > 0 &&
                EVP_MAC_update(ctx, input.data(), input.size()) > 0 &&
                EVP_MAC_final(ctx, tag.data(), &len, 16) > 0);
    EVP_MAC_CTX_free(ctx);
    return tag;
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
  lengths.insert(lengths.end(), {1424, 65535, 65536});
  for (int run = 0; run < 6; run++) {
    const int variant = run % 3;
    const TagLanes kind = run < 3 ? TagLanes::kIfma : TagLanes::kAvx2;
    if (!tagLanesAvailable(kind)) continue;
    SCOPED_TRACE("variant " + std::to_string(variant) +
                 (kind == TagLanes::kIfma ? ", multiply-add lanes" : ", AVX2 lanes"));
    std::vector<Bytes> keys, data, tags(lengths.size(), Bytes(16));
    std::vector<PolyJob> jobs;
    for (size_t i = 0; i < lengths.size(); i++) {
      Bytes k(32, 0xff), d(lengths[i], 0xff);
      if (variant > 0)
        for (size_t b = 0; b < k.size(); b++) k[b] = static_cast<uint8_t>(b * 29 + i * 7 + variant);
      if (variant > 1)
        for (size_t b = 0; b < d.size(); b++) d[b] = static_cast<uint8_t>(b * 131 + i);
      keys.push_back(std::move(k));
      data.push_back(std::move(d));
    }
    for (size_t i = 0; i < lengths.size(); i++)
      jobs.push_back({keys[i].data(), data[i].data(), data[i].size(), tags[i].data()});
    transportTags(jobs, kind);
    for (size_t i = 0; i < lengths.size(); i++)
      EXPECT_EQ(hexOf(tags[i].data(), 16), hexOf(libraryTag(keys[i].data(), data[i]).data(), 16))
          << "length " << lengths[i];
  }
  EVP_MAC_free(mac);
}

TEST(KeysTest, TextForms) {
  Key k = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(keyFromBase64(keyToBase64(k)).value(), k);
  for (const char* bad :
       {"", "77", "zz076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
        "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(keyFromHex(bad).ok());
  }
  EXPECT_FALSE(keyFromBase64("AAAA").ok());
}

}  // namespace
}  // namespace kelvor::wg
