/*
 * Applies a release patch to the installed file. The patch is one gzip member holding an 8-byte
 * magic, then instructions: copy (offset and length into the base) or insert (length bytes that
 * follow in the stream), ended by kDeltaEnd. Bytes pass in 64 KiB chunks from the base or the
 * decompressed stream to the sink. Every offset and length is checked against the signed base and
 * target sizes before anything is written. After the end the member must yield no more output and
 * no raw bytes may follow. decodeReleaseDeltaBytes runs the same decoder over in-memory adapters.
 */
#include "client/update/delta.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kelvor::update {

namespace {

constexpr size_t kPatchBuffer = 4096;
constexpr size_t kCopyBuffer = 64 * 1024;

const Error& errBounds() {
  static const Error e = Error::make("Invalid patch bounds.");
  return e;
}

// Inflates exactly one gzip member from the patch source. Whatever raw bytes follow the
// member stay in the buffer (or in the source) for the trailing-data check.
class gzipMember {
 public:
  // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocators. It also
  // starts with no input. If setup fails, ready_ stays false and every read reports the failure.
  explicit gzipMember(deltaSource& src) : src_(src) {
    std::memset(&zs_, 0, sizeof zs_);
    // 16 + MAX_WBITS: a gzip wrapper, one member, trailer (CRC and length) checked by zlib.
    ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~gzipMember() {
    if (ready_) inflateEnd(&zs_);
  }
  gzipMember(const gzipMember&) = delete;
  gzipMember& operator=(const gzipMember&) = delete;

  // Up to n decompressed bytes; 0 once the member has ended (its trailer then checked).
  Result<size_t> read(void* buf, size_t n) {
    if (!ready_) return Error::make("gzip: decompressor setup failed");
    if (ended_ || n == 0) return size_t{0};
    zs_.next_out = static_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    for (;;) {
      // Input is refilled only once drained, so bytes beyond the member's end stay in next_in for
      // trailingByte.
      if (zs_.avail_in == 0) {
        auto r = src_.read(raw_.data(), raw_.size());
        if (!r) return r.error();
        if (*r == 0) {
          // The member stopped in the middle: no trailer, no end.
          return errUnexpectedEOF();
        }
        zs_.next_in = raw_.data();
        zs_.avail_in = static_cast<uInt>(*r);
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = n - zs_.avail_out;
      // zlib reports the end only after checking the trailer; ended_ makes later reads return 0.
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return got;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Error::make(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"));
      }
      if (got > 0) return got;
      // Z_BUF_ERROR with no input just means more data is needed and the loop refills. With input
      // left and no output, no progress is possible.
      if (rc == Z_BUF_ERROR && zs_.avail_in > 0) return Error::make("gzip: stream stuck");
    }
  }

  // Reads exactly n bytes: "EOF" when nothing came, "unexpected EOF" when some did.
  Error readFull(void* buf, size_t n) {
    size_t have = 0;
    auto* p = static_cast<uint8_t*>(buf);
    while (have < n) {
      auto r = read(p + have, n - have);
      if (!r) return r.error();
      // "EOF" marks a clean boundary with nothing read; a partial read is "unexpected EOF".
      if (*r == 0) return have == 0 ? errEOF() : errUnexpectedEOF();
      have += *r;
    }
    return Error();
  }

  // After the member: true when a raw byte follows it.
  Result<bool> trailingByte() {
    if (zs_.avail_in > 0) return true;
    uint8_t b;
    auto r = src_.read(&b, 1);
    if (!r) return r.error();
    return *r > 0;
  }

 private:
  deltaSource& src_;
  z_stream zs_;
  bool ready_ = false;
  bool ended_ = false;
  std::array<Bytef, kPatchBuffer> raw_;
};

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  // Little-endian: the bytes 10 27 00 00 00 00 00 00 give 0x2710, which is 10000.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

const Error& errUnexpectedEOF() {
  static const Error e = Error::make("unexpected EOF");
  return e;
}

const Error& errEOF() {
  static const Error e = Error::make("EOF");
  return e;
}

Error decodeReleaseDelta(const Context& ctx, deltaBase& base, uint64_t baseSize,
                         uint64_t targetSize, deltaSource& patch, deltaSink& out) {
  // Both sizes must lie in 1..kMaxDeltaFileSize, so an empty base or target is refused before any
  // read.
  if (baseSize < 1 || baseSize > kMaxDeltaFileSize || targetSize < 1 ||
      targetSize > kMaxDeltaFileSize) {
    return errBounds();
  }
  gzipMember z(patch);
  if (Error e = ctx.err()) return e;
  uint8_t magic[8];
  if (Error e = z.readFull(magic, sizeof magic)) return e;
  if (std::string_view(reinterpret_cast<char*>(magic), 8) != kDeltaMagic) {
    return Error::make("Invalid patch format.");
  }

  std::vector<uint8_t> buf(kCopyBuffer);
  uint64_t instructions = 0, written = 0;
  for (;;) {
    if (Error e = ctx.err()) return e;
    uint8_t op;
    if (Error e = z.readFull(&op, 1)) return e;
    // The end marker is tested before the count limit, so a patch with exactly
    // kMaxDeltaInstructions instructions can still end.
    if (op == kDeltaEnd) break;
    if (instructions >= kMaxDeltaInstructions) {
      return Error::make("Patch has too many instructions.");
    }
    uint64_t offset = 0, length = 0;
    bool copy = false;
    if (op == kDeltaCopy) {
      uint8_t operands[16];
      if (Error e = ctx.err()) return e;
      if (Error e = z.readFull(operands, sizeof operands)) return e;
      offset = le64(operands);
      length = le64(operands + 8);
      // Unsigned on purpose: a value with the top bit set is simply too large.
      if (offset > baseSize || length > baseSize - offset) {
        return Error::make("Patch copy is outside the installed file.");
      }
      copy = true;
    } else if (op == kDeltaInsert) {
      uint8_t operand[8];
      if (Error e = ctx.err()) return e;
      if (Error e = z.readFull(operand, sizeof operand)) return e;
      length = le64(operand);
    } else {
      return Error::make("Unknown patch instruction.");
    }
    // written never exceeds targetSize, so the subtraction cannot wrap. With target 50, written 40
    // and length 11, the instruction is refused.
    if (length == 0 || length > targetSize - written) {
      return Error::make("Patch exceeds its signed output size.");
    }
    uint64_t left = length;
    while (left > 0) {
      if (Error e = ctx.err()) return e;
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      size_t got = 0;
      if (copy) {
        // The base position advances by what this instruction has already copied.
        auto r = base.readAt(buf.data(), want, offset + (length - left));
        if (!r) return r.error();
        got = *r;
      } else {
        auto r = z.read(buf.data(), want);
        if (!r) return r.error();
        got = *r;
      }
      // A zero read from either side means its source ran dry; without this check the loop would
      // never end.
      if (got == 0) return errUnexpectedEOF();
      if (Error e = out.write(buf.data(), got)) return e;
      left -= got;
    }
    ++instructions;
    written += length;
  }
  if (written != targetSize) return Error::make("Patch output is incomplete.");

  uint8_t extra;
  // After the end instruction, reading one more byte drives the member to its end and trailer
  // check; any byte still decompressed is extra data.
  auto r = z.read(&extra, 1);
  if (!r) return r.error();
  if (*r != 0) return Error::make("Patch has extra output data.");
  auto trailing = z.trailingByte();
  if (!trailing) return trailing.error();
  if (*trailing) return Error::make("Patch has trailing compressed data.");
  // A context that ended during the last steps still fails the decode.
  return ctx.err();
}

namespace {

class memoryBase : public deltaBase {
 public:
  explicit memoryBase(std::string_view b) : b_(b) {}
  Result<size_t> readAt(void* buf, size_t n, uint64_t offset) override {
    // A read at or past the end returns 0, which the decoder turns into "unexpected EOF".
    if (offset >= b_.size()) return size_t{0};
    size_t k = std::min<size_t>(n, b_.size() - offset);
    std::memcpy(buf, b_.data() + offset, k);
    return k;
  }

 private:
  std::string_view b_;
};

class memorySource : public deltaSource {
 public:
  explicit memorySource(std::string_view b) : b_(b) {}
  Result<size_t> read(void* buf, size_t n) override {
    // pos_ never passes the view's size, so the subtraction cannot wrap and reads at the end
    // return 0.
    size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

class memorySink : public deltaSink {
 public:
  Error write(const void* buf, size_t n) override {
    out.append(static_cast<const char*>(buf), n);
    return Error();
  }
  std::string out;
};

}  // namespace

// The base size is the view's size, so an empty base fails the bounds check.
Result<std::string> decodeReleaseDeltaBytes(const Context& ctx, std::string_view base,
                                            uint64_t targetSize, std::string_view patch) {
  memoryBase b(base);
  memorySource s(patch);
  memorySink o;
  if (Error e = decodeReleaseDelta(ctx, b, base.size(), targetSize, s, o)) return e;
  return std::move(o.out);
}

}  // namespace kelvor::update
