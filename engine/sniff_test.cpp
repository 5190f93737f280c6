/*
 * Tests the sniffers on real inputs: HTTP requests in a table, ClientHellos written by OpenSSL's
 * client into memory BIOs, QUIC Initial keys checked against fixed expected values, and Initials
 * built and protected here with those keys. The QUIC builder encrypts CRYPTO frames with
 * AES-128-GCM and then masks the header as openInitial unmasks it, so one round trip checks both
 * directions. The cases with several Initials are read all at once and one datagram at a time, and
 * both ways must end in the same answer.
 */
#include "engine/sniff.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvor::engine {
namespace {

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // Two lower-case hex digits per byte, high nibble first.
  for (size_t i = 0; i < n; i++) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// A real ClientHello as OpenSSL's client writes it.
std::vector<uint8_t> clientHello(const char* serverName) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
  // With no peer answering, SSL_connect cannot finish, but the ClientHello record is left in the
  // output BIO.
  SSL_connect(ssl);
  // The bytes include the 5-byte record header, which handshake strips for QUIC.
  std::vector<uint8_t> hello(size_t(BIO_pending(out)));
  BIO_read(out, hello.data(), int(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(EngineSniff, HTTPHost) {
  struct Case {
    std::string text;
    SniffStatus status;
    std::string host;
  };
  // In order: port dropped and name lowered; tab and trailing space trimmed; a method prefix;
  // headers not yet ended; headers ended without Host; an IP literal; a space in the name; not a
  // method; not HTTP/1.
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nUser-Agent: a\r\nHost: CDN.Example.test:8080\r\n\r\n",
       SniffStatus::kFound, "cdn.example.test"},
      {"POST / HTTP/1.0\r\nhost:\tdl.example.test \r\n", SniffStatus::kFound, "dl.example.test"},
      {"GE", SniffStatus::kNeedMore, ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", SniffStatus::kNeedMore, ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", SniffStatus::kNo, ""},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", SniffStatus::kNo, ""},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", SniffStatus::kNo, ""},
      {"SSH-2.0-OpenSSH\r\n", SniffStatus::kNo, ""},
      {"GET / SPDY\r\nHost: x\r\n\r\n", SniffStatus::kNo, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = bytes(c.text);
    SniffResult r = sniffHTTP(b.data(), b.size());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.host, c.host);
  }
}

TEST(EngineSniff, TLSServerName) {
  auto hello = clientHello("Download.Example.test");
  SniffResult r = sniffTLS(hello.data(), hello.size());
  EXPECT_EQ(r.status, SniffStatus::kFound);
  EXPECT_EQ(r.host, "download.example.test");
  // Cut short it asks for more; without a name it has none; HTTP is not TLS.
  EXPECT_EQ(sniffTLS(hello.data(), hello.size() / 2).status, SniffStatus::kNeedMore);
  auto bare = clientHello(nullptr);
  EXPECT_EQ(sniffTLS(bare.data(), bare.size()).status, SniffStatus::kNo);
  auto http = bytes("GET / HTTP/1.1\r\n");
  EXPECT_EQ(sniffTLS(http.data(), http.size()).status, SniffStatus::kNo);
  // The same hello split over two records.
  std::vector<uint8_t> split;
  // Splits the body in two and gives each half its own 5-byte header with type 0x16 and version
  // 3.1, to test gathering across records.
  size_t body = hello.size() - 5, half = body / 2;
  for (auto [from, len] : {std::pair{size_t(5), half}, std::pair{5 + half, body - half}}) {
    split.insert(split.end(), {0x16, 0x03, 0x01, uint8_t(len >> 8), uint8_t(len)});
    split.insert(split.end(), hello.begin() + long(from), hello.begin() + long(from + len));
  }
  EXPECT_EQ(sniffTLS(split.data(), split.size()).host, "download.example.test");
}

TEST(EngineSniff, QuicInitialKeysMatchThePublishedExample) {
  const uint8_t dcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  QuicInitialKeys k;
  ASSERT_TRUE(quicClientInitialKeys(dcid, sizeof dcid, k));
  // The derived keys for this dcid must equal these fixed hex values.
  EXPECT_EQ(hex(k.key, 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(k.iv, 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(k.hp, 16), "9f50449e04a0e810283a1e9933adedd2");
}

// The handshake message of a TLS record: what QUIC carries in CRYPTO frames.
std::vector<uint8_t> handshake(const std::vector<uint8_t>& record) {
  return std::vector<uint8_t>(record.begin() + 5, record.end());
}

struct Piece {
  size_t off, len;
};

// Builds a protected client Initial with packet number pn carrying the given pieces of msg as
// CRYPTO frames, in the order given.
std::vector<uint8_t> quicInitial(const std::vector<uint8_t>& msg, std::vector<Piece> pieces,
                                 uint8_t pn = 2, uint8_t dcidByte = 1) {
  const uint8_t dcid[] = {dcidByte, 2, 3, 4, 5, 6, 7, 8};
  QuicInitialKeys k;
  quicClientInitialKeys(dcid, sizeof dcid, k);
  std::vector<uint8_t> plain;
  for (auto [off, len] : pieces) {
    // A CRYPTO frame: type 6, then offset and length as two-byte varints (0x40 prefix), so each
    // must stay below 16384.
    plain.insert(plain.end(), {0x06, uint8_t(0x40 | off >> 8), uint8_t(off),
                               uint8_t(0x40 | len >> 8), uint8_t(len)});
    plain.insert(plain.end(), msg.begin() + long(off), msg.begin() + long(off + len));
  }
  // Zero bytes are PADDING frames, which bring the payload to at least 600 bytes.
  plain.resize(std::max<size_t>(plain.size(), 600), 0);  // PADDING
  // 0xc3 is a long-header Initial with a 4-byte packet number, followed by version 1 and a dcid
  // length of 8.
  std::vector<uint8_t> pkt = {0xc3, 0, 0, 0, 1, 8};
  pkt.insert(pkt.end(), dcid, dcid + 8);
  pkt.insert(pkt.end(), {0, 0});  // no source id, no token
  // The length covers the 4-byte packet number, the payload and the 16-byte tag.
  size_t len = 4 + plain.size() + 16;
  pkt.insert(pkt.end(), {uint8_t(0x40 | len >> 8), uint8_t(len)});
  size_t pnOffset = pkt.size();
  pkt.insert(pkt.end(), {0, 0, 0, pn});
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv, 12);
  // Only the last nonce byte changes because the packet number fits in one byte.
  nonce[11] ^= pn;
  std::vector<uint8_t> ct(plain.size() + 16);
  int outl = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key, nonce);
  // The AAD is the header up to and including the packet number, as openInitial rebuilds it.
  EVP_EncryptUpdate(c, nullptr, &outl, pkt.data(), int(pkt.size()));
  EVP_EncryptUpdate(c, ct.data(), &outl, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(c, ct.data() + outl, &outl);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.hp, nullptr);
  // The sample starts 4 bytes past the packet number's offset, the same place openInitial reads
  // it.
  EVP_EncryptUpdate(c, mask, &outl, pkt.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(c);
  // Masking is applied after encryption, because the sample is taken from the ciphertext.
  pkt[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; i++) pkt[pnOffset + i] ^= mask[1 + i];
  return pkt;
}

std::vector<uint8_t> quicInitial(const std::vector<uint8_t>& hello) {
  auto msg = handshake(hello);
  size_t half = msg.size() / 2;
  // The back half comes first, so joining pieces by offset is tested within one packet.
  return quicInitial(msg, {{half, msg.size() - half}, {0, half}});
}

TEST(EngineSniff, QuicInitialServerName) {
  auto pkt = quicInitial(clientHello("cdn.example.test"));
  SniffResult r = sniffQUIC(pkt.data(), pkt.size());
  EXPECT_EQ(r.status, SniffStatus::kFound);
  EXPECT_EQ(r.host, "cdn.example.test");
  // One flipped bit anywhere in the protected part fails authentication.
  auto bad = pkt;
  // The flipped byte lies in the ciphertext or the tag, so GCM rejects the packet.
  bad[bad.size() - 40] ^= 1;
  EXPECT_EQ(sniffQUIC(bad.data(), bad.size()).status, SniffStatus::kNo);
  // 30 bytes end before the packet length says the packet does.
  EXPECT_EQ(sniffQUIC(pkt.data(), 30).status, SniffStatus::kNo);
  auto dns = bytes("\x12\x34\x01\x00\x00\x01");
  EXPECT_EQ(sniffQUIC(dns.data(), dns.size()).status, SniffStatus::kNo);
}

// A ClientHello too large for one Initial (a long list of names, or post-quantum key shares)
// comes in CRYPTO frames at offsets over several Initials, in one datagram or several.
TEST(EngineSniff, QuicClientHelloOverSeveralInitials) {
  auto msg = handshake(clientHello("cdn.example.test"));
  size_t half = msg.size() / 2, rest = msg.size() - half;
  // Packet numbers 2 and 3 give the two halves different nonces; otherConn differs only in its
  // first dcid byte.
  auto front = quicInitial(msg, {{0, half}}, 2);
  auto back = quicInitial(msg, {{half, rest}}, 3);
  auto otherConn = quicInitial(msg, {{half, rest}}, 3, 9);
  auto tampered = back;
  tampered[tampered.size() - 20] ^= 1;
  std::vector<uint8_t> coalesced = front;
  coalesced.insert(coalesced.end(), back.begin(), back.end());
  std::vector<uint8_t> dns = bytes("\x12\x34\x01\x00\x00\x01");
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> grams;
    SniffStatus want;
  };
  // "later part only" asks for more because offset 0 is missing. The other connection's packet is
  // refused by its dcid, and the tampered one fails to open, so in both cases the hello stays
  // incomplete.
  const Case cases[] = {
      {"two datagrams", {front, back}, SniffStatus::kFound},
      {"two datagrams, later part first", {back, front}, SniffStatus::kFound},
      {"two packets in one datagram", {coalesced}, SniffStatus::kFound},
      {"first part only", {front}, SniffStatus::kNeedMore},
      {"later part only", {back}, SniffStatus::kNeedMore},
      {"later part of another connection", {front, otherConn}, SniffStatus::kNeedMore},
      {"later part tampered", {front, tampered}, SniffStatus::kNeedMore},
      {"not QUIC", {dns, dns}, SniffStatus::kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const uint8_t>> grams(c.grams.begin(), c.grams.end());
    SniffResult r = sniffQUIC(grams);
    EXPECT_EQ(r.status, c.want);
    if (c.want == SniffStatus::kFound) {
      EXPECT_EQ(r.host, "cdn.example.test");
    }
    // Datagram by datagram, as a flow receives them: the same answer at the end, and only
    // "more" or "no" before it (a hello is never found before its last part is in).
    QuicHelloReader reader;
    for (size_t i = 0; i < c.grams.size(); i++) {
      SniffResult step = reader.add(c.grams[i]);
      if (i + 1 < c.grams.size()) {
        EXPECT_NE(step.status, SniffStatus::kFound) << "after datagram " << i;
      } else {
        EXPECT_EQ(step.status, r.status);
        EXPECT_EQ(step.host, r.host);
      }
    }
  }
}

}  // namespace
}  // namespace kelvor::engine
