// Updates: applying a patch to a 30 MB executable with 5 % of it changed, against the limit
// set by the work no applier can skip (inflating the patch, hashing base and result with
// SHA-256, writing the result to disk); the patch's size against the full file; and what a
// transfer cut halfway costs over devservice on loopback TLS compared with one that is not.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "client/api/client.h"
#include "client/api/server_info.h"
#include "client/update/delta_apply.h"
#include "client/update/deltamaker.h"
#include "client/update/download.h"
#include "client/update/manifest.h"
#include "devservice/harness.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"

using namespace kelvor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kExeSize = 30u << 20;
constexpr size_t kBlock = 64 * 1024;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Executable-like content: stretches of code-like random bytes between stretches of tables
// and padding that compress well, as in a real program image.
std::string executableBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  while (i < n) {
    size_t run = std::min<size_t>(n - i, 64 + rng() % 960);
    if (rng() % 10 < 6) {
      for (size_t k = 0; k < run; ++k) s[i + k] = static_cast<char>(rng());
    } else {
      uint8_t base = static_cast<uint8_t>(rng());
      for (size_t k = 0; k < run; ++k) s[i + k] = static_cast<char>(base + (rng() % 4));
    }
    i += run;
  }
  return s;
}

// The next build: 5 % of the bytes are new, in 8 KiB pieces spread over the whole file; half
// replace old bytes in place, half are inserted and move everything after them.
std::string changedBuild(const std::string& base) {
  std::mt19937_64 rng(77);
  const size_t piece = 8192;
  const size_t pieces = base.size() / 20 / piece;
  const size_t spacing = base.size() / pieces;
  std::string out;
  out.reserve(base.size() + base.size() / 20);
  size_t at = 0;
  for (size_t p = 0; p < pieces; ++p) {
    size_t next = p * spacing + spacing / 2;
    out.append(base, at, next - at);
    std::string fresh = executableBytes(piece, rng());
    out += fresh;
    at = (p % 2 == 0) ? next + piece : next;  // replaced, or inserted
  }
  out.append(base, at, std::string::npos);
  return out;
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of a file read in 64 KiB blocks, as the applier reads it.
void hashFile(const fs::path& p) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(kBlock);
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(md.get(), buf.data(), n);
  ::close(fd);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
}

// Inflates the gzip file in 64 KiB blocks and throws the output away.
void inflateFile(const fs::path& p) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) std::abort();
  std::vector<unsigned char> in(kBlock), out(kBlock);
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n <= 0) std::abort();
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0 && rc != Z_STREAM_END) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
    }
  }
  ::close(fd);
  inflateEnd(&zs);
}

// Writes the bytes in 64 KiB blocks and flushes them to disk, as the applier must.
void writeDurably(const fs::path& p, const std::string& data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  for (size_t at = 0; at < data.size(); at += kBlock) {
    size_t n = std::min(kBlock, data.size() - at);
    if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

// Best of several rounds: the machine is shared, and a slow moment must not decide.
double best(int rounds, const std::function<void()>& fn) {
  double b = 1e18;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    fn();
    b = std::min(b, msSince(start));
  }
  return b;
}

int patchBench(const fs::path& dir) {
  const std::string base = executableBytes(kExeSize, 13);
  const std::string target = changedBuild(base);
  auto makeStart = Clock::now();
  const std::string patch = update::makeReleaseDelta(base, target);
  const double makeMs = msSince(makeStart);
  const fs::path basePath = dir / "Kelvor.exe", patchPath = dir / "Kelvor.delta-13.part",
                 outPath = dir / "Kelvor.exe.part", limitPath = dir / "limit.out";
  writeFile(basePath, base);
  writeFile(patchPath, patch);

  update::releaseManifest m;
  m.Build = 14;
  m.Size = static_cast<int64_t>(target.size());
  m.SHA256 = sha256Hex(target);
  update::releaseDelta d;
  d.FromBuild = 13;
  d.FromSize = static_cast<int64_t>(base.size());
  d.FromSHA256 = sha256Hex(base);
  d.Size = static_cast<int64_t>(patch.size());
  d.SHA256 = sha256Hex(patch);
  d.Format = update::kDeltaFormat;
  m.Deltas = {d};

  auto apply = [&] {
    fs::remove(outPath);
    if (Error e = update::applyReleaseDelta(Context(), basePath.string(), patchPath.string(),
                                            outPath.string(), nullptr, m, d)) {
      std::fprintf(stderr, "apply: %s\n", e.message().c_str());
      std::exit(1);
    }
  };
  auto limit = [&] {
    inflateFile(patchPath);
    hashFile(basePath);
    writeDurably(limitPath, target);
    hashFile(limitPath);
  };
  apply();  // warms the page cache for both sides
  limit();
  double applyMs = 1e18, limitMs = 1e18;
  for (int round = 0; round < 3; ++round) {
    applyMs = std::min(applyMs, best(1, apply));
    limitMs = std::min(limitMs, best(1, limit));
  }
  const double mb = static_cast<double>(target.size()) / (1 << 20);
  std::printf(
      "patch: %.1f MB from a %.1f MB base, %.2f %% of the full file (made in %.0f ms)\n",
      static_cast<double>(patch.size()) / (1 << 20), static_cast<double>(base.size()) / (1 << 20),
      100.0 * static_cast<double>(patch.size()) / static_cast<double>(target.size()), makeMs);
  const double ratio = limitMs / applyMs;
  std::printf(
      "apply: %.0f ms (%.0f MB/s); limit (inflate + SHA-256 of base and result + "
      "write): %.0f ms (%.0f MB/s); apply speed / limit speed: %.2f (target >= 0.70: "
      "%s)\n",
      applyMs, mb / applyMs * 1000, limitMs, mb / limitMs * 1000, ratio,
      ratio >= 0.70 ? "met" : "missed");
  // Flushed before devservice is started, so the child does not print it again.
  std::fflush(stdout);
  return 0;
}

std::string publishedCatalogue(const fs::path& artifact, const Json& faults) {
  return marshal(Json{{"build", 14},
                      {"version", "1.6.2"},
                      {"notes", "Bench."},
                      {"artifact", artifact.string()},
                      {"faults", faults},
                      {"bases", Json::array()}});
}

int resumeBench(const fs::path& dir) {
  const std::string full = executableBytes(kExeSize, 14);
  const fs::path artifact = dir / "new.exe", catalogue = dir / "releases.json",
                 out = dir / "download.part";
  writeFile(artifact, full);
  writeFile(catalogue, publishedCatalogue(artifact, Json::object()));
  ::setenv("KELVOR_DEVSERVICE_RELEASES", catalogue.c_str(), 1);
  dev::DevServiceProcess::options opt;
  opt.endpoints = 1;
  opt.world = R"({"invites": [{"code": "INV"}]})";
  fs::create_directories(dir / "svc");
  auto svc = dev::DevServiceProcess::start((dir / "svc").string(), opt);
  if (!svc.ok()) {
    std::fprintf(stderr, "devservice: %s\n", svc.error().message().c_str());
    return 1;
  }
  api::setServersForTest((*svc)->serverRecord());
  const std::string url = (*svc)->apis()[0] + "/api/releases/14/artifact";
  const std::string digest = sha256Hex(full);
  const auto size = static_cast<int64_t>(full.size());
  auto fetch = [&] {
    return update::downloadReleaseAtWithIdle(Context(), url, out.string(), nullptr,
                                             std::chrono::seconds(20), size, digest);
  };

  int round = 0;
  int64_t resent = 0;
  auto whole = [&] {
    fs::remove(out);
    if (Error e = fetch()) {
      std::fprintf(stderr, "download: %s\n", e.message().c_str());
      std::exit(1);
    }
  };
  // Publishes the catalogue and has the service load it (it reads and hashes the release
  // when its catalogue changed), so that work stays out of the timed transfers.
  auto publish = [&](const Json& faults) {
    writeFile(catalogue, publishedCatalogue(artifact, faults));
    Json manifest;
    if (Error e = api::call(Context(), "GET", "/api/releases/latest", "", nullptr, &manifest)) {
      std::fprintf(stderr, "release check: %s\n", e.message().c_str());
      std::exit(1);
    }
  };
  auto cutThenResume = [&] {
    fs::remove(out);
    if (!fetch()) {
      std::fprintf(stderr, "download: the cut did not happen\n");
      std::exit(1);
    }
    const auto kept = static_cast<int64_t>(fs::file_size(out));
    if (Error e = fetch()) {
      std::fprintf(stderr, "resumed download: %s\n", e.message().c_str());
      std::exit(1);
    }
    // What the resumed request asked for against what the first transfer had kept.
    auto reqs = (*svc)->requests();
    std::string range = reqs.empty() ? "" : reqs.back().value("range", "");
    int64_t from = range.rfind("bytes=", 0) == 0 ? std::strtoll(range.c_str() + 6, nullptr, 10) : 0;
    resent = std::max(resent, kept - from);
  };
  whole();
  // Rounds alternate and the best of each side is kept: on a shared machine one transfer of
  // 30 MB varies by a factor of three.
  double wholeMs = 1e18, cutMs = 1e18;
  for (int i = 0; i < 5; ++i) {
    // Every answer is sent in chunks, as the service sends the resumed part, so both sides
    // measure the same server path.
    publish(Json{{"chunked", true}});
    wholeMs = std::min(wholeMs, best(1, whole));
    // A fresh fault each round: a cut applies once to the transfers that reach it.
    publish(Json{{"chunked", true}, {"cut_at", size / 2}, {"round", ++round}});
    cutMs = std::min(cutMs, best(1, cutThenResume));
  }
  (*svc)->stop();
  ::unsetenv("KELVOR_DEVSERVICE_RELEASES");
  std::printf(
      "download of %.0f MB: whole %.0f ms, cut at half and resumed %.0f ms, overhead "
      "%.0f ms (%.1f %%), bytes sent twice: %lld\n",
      static_cast<double>(size) / (1 << 20), wholeMs, cutMs, cutMs - wholeMs,
      100.0 * (cutMs - wholeMs) / wholeMs, static_cast<long long>(resent));
  return resent == 0 ? 0 : 1;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kelvor-update-bench-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (!made) return 1;
  const fs::path dir = made;
  int rc = patchBench(dir);
  rc |= resumeBench(dir);
  fs::remove_all(dir);
  return rc;
}
