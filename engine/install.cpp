#include "engine/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "platform/fileio.h"
#include "platform/folders.h"

namespace kelvor::engine {
namespace {

const Error& integrityFailed() {
  static const Error e = Error::make("App router integrity check failed.");
  return e;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// The digest of a file, or empty when it cannot be read.
std::string fileDigest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  ssize_t n;
  bool ok = true;
  while ((n = read(fd, buf.data(), buf.size())) != 0) {
    if (n < 0) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx, buf.data(), size_t(n));
  }
  close(fd);
  unsigned char md[32];
  EVP_DigestFinal_ex(ctx, md, nullptr);
  EVP_MD_CTX_free(ctx);
  return ok ? hex(md, 32) : "";
}

// Inflates `gz` into the open file while hashing what it writes; the hex digest, or an error.
Result<std::string> inflateHashed(std::string_view gz, int fd) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::make("start decompressing");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = uInt(gz.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 16);
  int rc = Z_OK;
  Error err;
  while (rc == Z_OK) {
    zs.next_out = buf.data();
    zs.avail_out = uInt(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      err = Error::make("the carried engine is damaged");
      break;
    }
    size_t have = buf.size() - zs.avail_out;
    EVP_DigestUpdate(ctx, buf.data(), have);
    for (size_t off = 0; off < have;) {
      ssize_t w = write(fd, buf.data() + off, have - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = Error::format("write the engine: %s", strerror(errno));
        break;
      }
      off += size_t(w);
    }
    if (err) break;
  }
  inflateEnd(&zs);
  unsigned char md[32];
  EVP_DigestFinal_ex(ctx, md, nullptr);
  EVP_MD_CTX_free(ctx);
  if (err) return err;
  return hex(md, 32);
}

}  // namespace

struct engineStream::state {
  z_stream zs{};
  bool ready = false;
  bool done = false;
};

engineStream::engineStream(std::string_view gz) : s_(std::make_unique<state>()) {
  s_->ready = inflateInit2(&s_->zs, 16 + MAX_WBITS) == Z_OK;
  s_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s_->zs.avail_in = uInt(gz.size());
}

engineStream::~engineStream() {
  if (s_->ready) inflateEnd(&s_->zs);
}

Result<size_t> engineStream::read(char* buf, size_t n) {
  if (!s_->ready) return Error::make("start decompressing");
  if (s_->done || n == 0) return size_t{0};
  s_->zs.next_out = reinterpret_cast<Bytef*>(buf);
  s_->zs.avail_out = uInt(n);
  // Loops until some output came or the stream ended: zlib may consume input without output.
  while (s_->zs.avail_out == n) {
    int rc = inflate(&s_->zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s_->done = true;
      break;
    }
    if (rc != Z_OK) return Error::make("the carried engine is damaged");
  }
  return n - s_->zs.avail_out;
}

std::string appRouterEngine(const std::string& machineData) {
  return platform::joinPath(platform::joinPath(machineData, kEngineFolder), kEngineFileName);
}

Error installEngine(const std::string& machineData, std::string_view gz, std::string_view digest,
                    std::string_view licence) {
  std::string path = appRouterEngine(machineData);
  if (!digest.empty() && fileDigest(path) == digest) return {};
  std::string dir = platform::joinPath(machineData, kEngineFolder);
  if (!platform::makeDirs(dir, 0700)) return Error::format("create folder %s", dir.c_str());
  ::chmod(dir.c_str(), 0700);
  std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  // Owner only; the owner must also be able to run it on this system.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return Error::format("create %s: %s", tmp.c_str(), strerror(errno));
  auto got = inflateHashed(gz, fd);
  bool synced = fsync(fd) == 0;
  close(fd);
  if (!got.ok() || !synced || *got != digest) {
    ::unlink(tmp.c_str());
    if (!got.ok()) return Error::withCause(integrityFailed().message(), got.error());
    return integrityFailed();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::format("install the engine: %s", strerror(e));
  }
  return platform::writeThenRename(platform::joinPath(dir, kEngineLicenceName), licence, 0644);
}

std::string_view engineLicence() {
  return "Kelvor routing engine\n"
         "\n"
         "This program routes each application's connections as the Kelvor client asks it to.\n"
         "It is part of Kelvor and is distributed with it under the same terms as Kelvor.\n";
}

}  // namespace kelvor::engine
