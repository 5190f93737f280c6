#include "client/core/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/core/locations.h"
#include "client/core/version.h"
#include "internal/base/encoding.h"

namespace kelvor::core {

namespace {

Error sysError(const char* op, const std::string& path) {
  return Error::format("%s %s: %s", op, path.c_str(), std::strerror(errno));
}

Error writeAll(int fd, const char* data, size_t n, const std::string& path) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError("write", path);
    if (w == 0) return Error::format("write %s: short write", path.c_str());
    off += static_cast<size_t>(w);
  }
  return Error();
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view bytes) {
  if (isPortableEdition() && installPathWithin(programData(), path)) {
    // The portable edition writes its machine files through the protected writer.
    return Error::format("write %s: protected writer not available yet", path.c_str());
  }
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp);
  Error err = writeAll(fd, bytes.data(), bytes.size(), tmp);
  if (::close(fd) != 0 && !err) err = sysError("close", tmp);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp);
  return Error();
}

Error copyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", source);
  std::string tmp = target + ".new";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    Error e = sysError("create", tmp);
    ::close(in);
    return e;
  }
  Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("read", source);
      break;
    }
    if (n == 0) break;
    if ((err = writeAll(out, buf, static_cast<size_t>(n), tmp))) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = sysError("close", tmp);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = sysError("rename", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

FileDigest fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", sysError("open", path)};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("read", path);
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return {hexEncode(digest, len), err};
}

bool sameFile(const std::string& path, std::string_view bytes) {
  FileDigest d = fileSHA256(path);
  if (d.err) return false;
  return d.hex == sha256Hex(bytes);
}

Result<platform::ProcessImage> processImage(pid_t pid) {
  return platform::processImage(pid);
}

}  // namespace kelvor::core
