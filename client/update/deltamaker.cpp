#include "client/update/deltamaker.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvor::update {

namespace {

void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

// Runs shorter than this are cheaper to insert than to copy (17 bytes of instruction).
constexpr size_t kBlock = 32;
constexpr uint64_t kPrime = 1099511628211ULL;

}  // namespace

deltaWriter& deltaWriter::copy(uint64_t offset, uint64_t length) {
  raw_.push_back(0x01);
  put64(raw_, offset);
  put64(raw_, length);
  return *this;
}

deltaWriter& deltaWriter::insert(std::string_view data) {
  insertHeader(data.size());
  raw_.append(data);
  return *this;
}

deltaWriter& deltaWriter::insertHeader(uint64_t length) {
  raw_.push_back(0x02);
  put64(raw_, length);
  return *this;
}

deltaWriter& deltaWriter::opcode(uint8_t op) {
  raw_.push_back(static_cast<char>(op));
  return *this;
}

deltaWriter& deltaWriter::bytes(std::string_view data) {
  raw_.append(data);
  return *this;
}

deltaWriter& deltaWriter::end() {
  raw_.push_back(0x00);
  return *this;
}

std::string deltaWriter::gzip() const {
  return gzipBytes(raw_);
}

std::string gzipBytes(std::string_view data, int level) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();  // only a bad level or no memory gets here
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) std::abort();  // the output was sized by deflateBound
  return out;
}

namespace {

// Length of the common run of a and b from the start, compared a block at a time.
size_t commonRun(const char* a, const char* b, size_t max) {
  size_t n = 0;
  while (n + 4096 <= max && std::memcmp(a + n, b + n, 4096) == 0) n += 4096;
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

std::string makeReleaseDelta(std::string_view base, std::string_view target) {
  // Index every block-aligned run of the base by a polynomial hash in an open-addressed table;
  // scan the target with the same hash rolled one byte at a time, confirm candidates byte by
  // byte and extend them both ways. Good enough for executables whose changes are local.
  const size_t blocks = base.size() / kBlock;
  size_t slots = 1;
  while (slots < blocks * 2 + 1) slots <<= 1;
  std::vector<uint64_t> keys(slots, 0);
  std::vector<uint32_t> where(slots, UINT32_MAX);
  uint64_t pow = 1;
  for (size_t i = 1; i < kBlock; ++i) pow *= kPrime;
  auto hashAt = [](std::string_view s, size_t at) {
    uint64_t h = 0;
    for (size_t i = 0; i < kBlock; ++i) h = h * kPrime + static_cast<uint8_t>(s[at + i]);
    return h;
  };
  auto slotOf = [&](uint64_t h) {
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ULL) >> 7) & (slots - 1);
  };
  for (size_t p = 0; p + kBlock <= base.size(); p += kBlock) {
    uint64_t h = hashAt(base, p);
    for (size_t s = slotOf(h);; s = (s + 1) & (slots - 1)) {
      if (where[s] == UINT32_MAX) {
        keys[s] = h;
        where[s] = static_cast<uint32_t>(p);
        break;
      }
      if (keys[s] == h) break;  // the first run with this hash stays
    }
  }
  auto lookup = [&](uint64_t h) -> int64_t {
    for (size_t s = slotOf(h); where[s] != UINT32_MAX; s = (s + 1) & (slots - 1)) {
      if (keys[s] == h) return where[s];
    }
    return -1;
  };

  deltaWriter w;
  size_t pending = 0;  // start of bytes not yet covered by an instruction
  size_t i = 0;
  uint64_t h = target.size() >= kBlock ? hashAt(target, 0) : 0;
  auto flushInsert = [&](size_t upTo) {
    if (upTo > pending) w.insert(target.substr(pending, upTo - pending));
    pending = upTo;
  };
  while (i + kBlock <= target.size()) {
    int64_t at = lookup(h);
    if (at >= 0 && std::memcmp(base.data() + at, target.data() + i, kBlock) == 0) {
      size_t b = static_cast<size_t>(at), t = i;
      while (b > 0 && t > pending && base[b - 1] == target[t - 1]) --b, --t;
      size_t len = i - t + kBlock;
      len += commonRun(base.data() + b + len, target.data() + t + len,
                       std::min(base.size() - b - len, target.size() - t - len));
      flushInsert(t);
      w.copy(b, len);
      pending = t + len;
      i = pending;
      if (i + kBlock <= target.size()) h = hashAt(target, i);
      continue;
    }
    if (i + kBlock < target.size()) {
      h = (h - pow * static_cast<uint8_t>(target[i])) * kPrime +
          static_cast<uint8_t>(target[i + kBlock]);
    }
    ++i;
  }
  flushInsert(target.size());
  w.end();
  return w.gzip();
}

}  // namespace kelvor::update
