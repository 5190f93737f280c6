/*
 * Extracts a host name from a flow's first bytes for three protocols: an HTTP/1.x Host header, a
 * TLS ClientHello's server_name, and a QUIC version 1 client Initial, which is first decrypted
 * with keys derived from its destination connection id. Parsing goes through Reader, which latches
 * failure so that a truncated field reads as zero and later steps fail rather than read past the
 * end. Found names pass through cleanHost. For QUIC, openInitial removes header protection, opens
 * the payload and stores CRYPTO pieces by offset; result joins their contiguous prefix and hands
 * it to the ClientHello parser the TLS path also uses.
 */
#include "engine/sniff.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace kelvor::engine {
namespace {

uint32_t be16(const uint8_t* p) {
  return uint32_t(p[0]) << 8 | p[1];
}
uint32_t be24(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | be16(p + 1);
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// A host name as rules compare it: lower case, without a port or a trailing dot.
bool cleanHost(std::string& h) {
  if (!h.empty() && h.front() == '[') return false;  // an IP literal names no domain
  auto colon = h.find(':');
  // Everything from the first colon on is dropped as a port.
  if (colon != std::string::npos) h.resize(colon);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // After trimming, an empty name or one longer than 253 characters is refused.
  if (h.empty() || h.size() > 253) return false;
  for (char& c : h) {
    c = lower(c);
    // Only letters, digits, hyphen, dot and underscore pass, so a value such as "a b" is refused.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
      return false;
    }
  }
  return true;
}

SniffResult found(std::string host) {
  // A name that fails cleaning becomes kNo, so kFound never comes with an empty host.
  if (!cleanHost(host)) return {};
  return {SniffStatus::kFound, host};
}

// A reader that refuses to step past its end.
struct Reader {
  const uint8_t* p;
  size_t n;
  bool ok = true;
  bool take(size_t k, const uint8_t*& out) {
    // Once a read fails, ok stays false and every later take fails too; the assignment also yields
    // the false that is returned.
    if (!ok || k > n) return ok = false;
    out = p;
    p += k;
    n -= k;
    return true;
  }
  bool skip(size_t k) {
    const uint8_t* d;
    return take(k, d);
  }
  uint32_t u8() {
    const uint8_t* d;
    // A failed read gives 0, which callers then use as a length, so later skips leave ok false.
    return take(1, d) ? d[0] : 0;
  }
  uint32_t u16() {
    const uint8_t* d;
    return take(2, d) ? be16(d) : 0;
  }
  uint64_t varint() {  // QUIC variable-length integer
    const uint8_t* d;
    if (!take(1, d)) return 0;
    // The top two bits select a length of 1, 2, 4 or 8 bytes, and the low six bits start the
    // value. Example: 0x40 0x25 has length 2 and value 37.
    size_t len = size_t(1) << (d[0] >> 6);
    uint64_t v = d[0] & 0x3f;
    for (size_t i = 1; i < len; i++) v = v << 8 | u8();
    return v;
  }
};

bool hkdfExtract(const uint8_t* salt, size_t saltLen, const uint8_t* ikm, size_t ikmLen,
                 uint8_t out[32]) {
  // HKDF in extract-only mode with SHA-256 yields the 32-byte pseudorandom key.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference, so the fetched KDF can be freed at once.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm), ikmLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), saltLen),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, out, 32, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expandLabel(const uint8_t secret[32], const char* label, uint8_t* out, size_t outLen) {
  std::vector<uint8_t> info;
  std::string full = std::string("tls13 ") + label;
  // info is the label structure: a two-byte output length, a one-byte label length, "tls13 " plus
  // the label, and a zero-length context. For "quic key" with 16 bytes out that is 00 10, then 0e,
  // then 14 label bytes, then 00.
  info.push_back(uint8_t(outLen >> 8));
  info.push_back(uint8_t(outLen));
  info.push_back(uint8_t(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret), 32),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, out, outLen, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

bool aesEcb(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // One 16-byte block with padding off must give exactly 16 bytes out.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1 && len == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool aesGcmOpen(const uint8_t key[16], const uint8_t nonce[12], const uint8_t* aad, size_t aadLen,
                const uint8_t* ct, size_t ctLen, std::vector<uint8_t>& out) {
  // The last 16 bytes are the GCM tag; anything shorter cannot hold one.
  if (ctLen < 16) return false;
  size_t body = ctLen - 16;
  out.assign(body + 16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nonce) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, aad, int(aadLen)) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &len, ct, int(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(ct + body)) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Trimmed to the plaintext length whether or not opening succeeded, so callers must check the
  // return.
  out.resize(body);
  return ok;
}

}  // namespace

SniffResult sniffHTTP(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const char* methods[] = {"GET ",     "POST ",  "HEAD ",    "PUT ",  "DELETE ",
                                  "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool full = false, start = false;
  for (const char* m : methods) {
    std::string_view mv(m);
    if (text.size() >= mv.size()) {
      // full means the text starts with a whole method and its space. start means the text is
      // shorter than some method and is a prefix of it, as "GE" is of "GET ".
      full = full || text.substr(0, mv.size()) == mv;
    } else {
      start = start || mv.substr(0, text.size()) == text;
    }
  }
  if (!full) return {start ? SniffStatus::kNeedMore : SniffStatus::kNo, {}};
  size_t lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    // Up to 8192 bytes without a line end are waited for; past that the flow is taken as not HTTP.
    return {size < 8192 ? SniffStatus::kNeedMore : SniffStatus::kNo, {}};
  }
  // The request line must contain " HTTP/1.", so "GET / SPDY" is refused.
  if (text.substr(0, lineEnd).find(" HTTP/1.") == std::string_view::npos) return {};
  size_t pos = lineEnd + 2;
  for (;;) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) {
      return {size < 8192 ? SniffStatus::kNeedMore : SniffStatus::kNo, {}};
    }
    if (end == pos) return {};  // end of the header without a Host
    std::string_view line = text.substr(pos, end - pos);
    auto colon = line.find(':');
    // Only a header name of exactly four characters before the colon is compared,
    // case-insensitively, with "host".
    if (colon == 4) {
      std::string name(line.substr(0, 4));
      for (char& c : name) c = lower(c);
      if (name == "host") {
        // Starts after the colon; surrounding spaces and tabs are then trimmed.
        std::string_view v = line.substr(5);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return found(std::string(v));
      }
    }
    pos = end + 2;
  }
}

SniffResult clientHelloServerName(const uint8_t* data, size_t size) {
  Reader r{data, size};
  // An empty input reads 0 here and so gives kNo.
  if (r.u8() != 1) return {};  // ClientHello
  const uint8_t* lenp;
  if (!r.take(3, lenp)) return {SniffStatus::kNeedMore, {}};
  size_t len = be24(lenp);
  // The whole 24-bit message length must be present, or more is needed.
  if (r.n < len) return {SniffStatus::kNeedMore, {}};
  // h sees only the message body, so the walk cannot run into the bytes that follow it.
  Reader h{r.p, len};
  h.skip(2 + 32);   // version, random
  h.skip(h.u8());   // session id
  h.skip(h.u16());  // cipher suites
  h.skip(h.u8());   // compression methods
  size_t extLen = h.u16();
  const uint8_t* ext;
  // Any short field above has left h.ok false, so a hello that is cut short inside its body gives
  // kNo.
  if (!h.ok || !h.take(extLen, ext)) return {};
  Reader e{ext, extLen};
  while (e.ok && e.n >= 4) {
    uint32_t type = e.u16();
    size_t l = e.u16();
    const uint8_t* body;
    if (!e.take(l, body)) return {};
    // Extensions other than type 0 are skipped whole.
    if (type != 0) continue;  // server_name
    Reader s{body, l};
    size_t listLen = s.u16();
    const uint8_t* list;
    if (!s.take(listLen, list)) return {};
    Reader names{list, listLen};
    while (names.ok && names.n >= 3) {
      uint32_t nameType = names.u8();
      size_t nl = names.u16();
      const uint8_t* name;
      if (!names.take(nl, name)) return {};
      // Name type 0 is a host name; only the first such entry is used.
      if (nameType == 0) return found(std::string(reinterpret_cast<const char*>(name), nl));
    }
    // A server_name extension without a host-name entry ends the search.
    return {};
  }
  return {};
}

SniffResult sniffTLS(const uint8_t* data, size_t size) {
  // The ClientHello may span several handshake records; gather their bodies first.
  std::vector<uint8_t> hs;
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 5) return {SniffStatus::kNeedMore, {}};
    const uint8_t* rec = data + pos;
    // Each record must have content type 0x16 and major version 3.
    if (rec[0] != 0x16 || rec[1] != 3) return {};
    size_t len = be16(rec + 3);
    // A record length of zero or over the limit is refused.
    if (len == 0 || len > 16384 + 256) return {};
    // A record that is cut short is taken as far as it goes, and the loop then stops.
    size_t have = std::min(len, size - pos - 5);
    hs.insert(hs.end(), rec + 5, rec + 5 + have);
    pos += 5 + have;
    if (have < len) break;
    // After each whole record the gathered bytes are parsed; the first answer other than "more" is
    // final.
    SniffResult r = clientHelloServerName(hs.data(), hs.size());
    if (r.status != SniffStatus::kNeedMore) return r;
  }
  if (size == 0) return {SniffStatus::kNeedMore, {}};
  SniffResult r = clientHelloServerName(hs.data(), hs.size());
  // After 64 KiB of handshake bytes that still are not a whole hello, the answer is kNo.
  return hs.size() > 64 * 1024 && r.status == SniffStatus::kNeedMore ? SniffResult{} : r;
}

bool quicClientInitialKeys(const uint8_t* dcid, size_t dcidLen, QuicInitialKeys& out) {
  static const uint8_t salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  uint8_t initial[32], client[32];
  // Extracts with the fixed salt over the dcid, expands that to the client secret, then derives
  // the 16-byte key, 12-byte IV and 16-byte header-protection key from it.
  return hkdfExtract(salt, sizeof salt, dcid, dcidLen, initial) &&
         expandLabel(initial, "client in", client, 32) &&
         expandLabel(client, "quic key", out.key, 16) &&
         expandLabel(client, "quic iv", out.iv, 12) && expandLabel(client, "quic hp", out.hp, 16);
}

namespace {

// A ClientHello larger than this is not worth waiting for.
constexpr size_t kMaxCryptoBytes = 64 * 1024;

}  // namespace

size_t QuicHelloReader::openInitial(const uint8_t* data, size_t size) {
  Reader r{data, size};
  uint32_t first = r.u8();
  // A long header Initial of version 1.
  if (!r.ok || (first & 0xc0) != 0xc0 || ((first >> 4) & 3) != 0) return 0;
  const uint8_t* ver;
  if (!r.take(4, ver) || be16(ver) != 0 || be16(ver + 2) != 1) return 0;
  size_t dcidLen = r.u8();
  const uint8_t* dcid;
  // Connection ids longer than 20 bytes are refused.
  if (dcidLen > 20 || !r.take(dcidLen, dcid)) return 0;
  // After the first Initial has opened, only packets with the same destination id are taken.
  if (opened_ && !std::equal(dcid, dcid + dcidLen, dcid_.begin(), dcid_.end())) return 0;
  r.skip(r.u8());      // source connection id
  r.skip(r.varint());  // token
  uint64_t len = r.varint();
  // len covers the packet number and the payload; under 20 it cannot hold the largest packet
  // number plus the 16-byte sample.
  if (!r.ok || len > r.n || len < 20) return 0;
  size_t pnOffset = size_t(r.p - data);
  QuicInitialKeys keys;
  if (!quicClientInitialKeys(dcid, dcidLen, keys)) return 0;
  // Header protection: the mask comes from a sample 4 bytes past the packet number's start.
  uint8_t mask[16];
  if (pnOffset + 4 + 16 > size || !aesEcb(keys.hp, data + pnOffset + 4, mask)) return 0;
  std::vector<uint8_t> header(data, data + pnOffset + 4);
  // With a long header only the low four bits are masked, and unmasking them reveals the packet
  // number length.
  header[0] ^= mask[0] & 0x0f;
  // The low two bits give 1 to 4 bytes: 0xc3 gives 4.
  size_t pnLen = (header[0] & 3) + 1;
  uint64_t pn = 0;
  for (size_t i = 0; i < pnLen; i++) {
    header[pnOffset + i] ^= mask[1 + i];
    pn = pn << 8 | header[pnOffset + i];
  }
  header.resize(pnOffset + pnLen);
  uint8_t nonce[12];
  std::memcpy(nonce, keys.iv, 12);
  // The packet number is XORed into the right end of the IV; for packet number 2 only the last
  // byte changes.
  for (size_t i = 0; i < 8; i++) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  std::vector<uint8_t> plain;
  // The AAD is the unprotected header through the packet number, and the ciphertext runs to the
  // end of len.
  if (!aesGcmOpen(keys.key, nonce, header.data(), header.size(), data + pnOffset + pnLen,
                  size_t(len) - pnLen, plain)) {
    return 0;
  }
  // The id is fixed only after a packet authenticates, so a packet that fails to open cannot pin
  // the connection.
  if (!opened_) dcid_.assign(dcid, dcid + dcidLen);
  opened_ = true;
  // CRYPTO frames may come in any order, and in any of the client's Initials.
  Reader f{plain.data(), plain.size()};
  while (f.ok && f.n > 0) {
    uint64_t type = f.varint();
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x06) {
      uint64_t off = f.varint(), l = f.varint();
      const uint8_t* d;
      // A frame cut short, or an offset over kMaxCryptoBytes, ends the frame walk.
      if (!f.take(size_t(l), d) || off > kMaxCryptoBytes) break;
      auto& piece = pieces_[off];
      // A retransmission may carry the same offset again; the longer piece is kept.
      if (l > piece.size() && bytes_ + l <= 2 * kMaxCryptoBytes) {
        bytes_ += size_t(l) - piece.size();
        piece.assign(d, d + l);
      }
      continue;
    }
    if (type == 0x02 || type == 0x03) {  // ACK: skip its ranges
      // Largest acknowledged and delay, then the range count, then the first range.
      f.varint(), f.varint();
      uint64_t ranges = f.varint();
      f.varint();
      for (uint64_t i = 0; i < ranges && f.ok; i++) f.varint(), f.varint();
      // Type 0x03 also carries three ECN counts.
      if (type == 0x03) f.varint(), f.varint(), f.varint();
      continue;
    }
    break;  // other frames are not allowed in an Initial; stop at them
  }
  // The full packet length lets feed step on to a packet coalesced after this one.
  return pnOffset + size_t(len);
}

void QuicHelloReader::feed(std::span<const uint8_t> d) {
  // A datagram may hold several packets one after another; Initials come first.
  size_t pos = 0;
  while (pos < d.size()) {
    size_t n = openInitial(d.data() + pos, d.size() - pos);
    // The first packet that does not open ends the datagram; nothing after it is read.
    if (n == 0) break;
    pos += n;
  }
}

SniffResult QuicHelloReader::result() const {
  if (!opened_) return {};
  std::vector<uint8_t> stream;
  for (const auto& [off, piece] : pieces_) {
    // Joining stops at the first gap, and overlapping pieces add only their new tail. Example: 300
    // bytes at 0, then 250 at 200, skip 100 and give 450 bytes.
    if (off > stream.size()) break;
    size_t skip = stream.size() - size_t(off);
    if (skip < piece.size()) stream.insert(stream.end(), piece.begin() + long(skip), piece.end());
  }
  SniffResult r = clientHelloServerName(stream.data(), stream.size());
  // The rest of the hello may be in an Initial still to come.
  if (r.status == SniffStatus::kNo && stream.empty()) return {SniffStatus::kNeedMore, {}};
  return r;
}

SniffResult QuicHelloReader::add(std::span<const uint8_t> datagram) {
  feed(datagram);
  return result();
}

SniffResult sniffQUIC(std::span<const std::span<const uint8_t>> datagrams) {
  QuicHelloReader reader;
  // Every datagram is fed before the single answer, so their order changes only which pieces
  // arrive first.
  for (auto d : datagrams) reader.feed(d);
  return reader.result();
}

SniffResult sniffQUIC(const uint8_t* data, size_t size) {
  std::span<const uint8_t> one{data, size};
  return sniffQUIC(std::span<const std::span<const uint8_t>>{&one, 1});
}

}  // namespace kelvor::engine
