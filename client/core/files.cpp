/*
 * Implements the shared file helpers. Atomic writes and copies hand off to the platform layer's
 * write-then-rename and copy-then-rename, SHA-256 digests stream through an OpenSSL EVP context
 * held behind sha256Stream, and sameFile compares a file's digest with that of a byte string. In
 * the portable edition, writes below the machine data folder go through the protected portable
 * writer instead.
 */
#include "client/core/files.h"

#include <openssl/evp.h>

#include <fstream>

#include "client/core/locations.h"
#include "client/core/portable.h"
#include "client/core/version.h"
#include "internal/base/encoding.h"
#include "platform/file.h"
#include "platform/fileio.h"

namespace kelvor::core {

Error writeFileAtomic(const std::string& path, std::string_view bytes) {
  // installPathWithin is true only for paths strictly below the folder, so the folder path itself
  // takes the normal write.
  if (isPortableEdition() && installPathWithin(programData(), path)) {
    // The portable edition writes its machine files through the protected writer.
    return writeProtectedPortableFile(path, bytes);
  }
  // 0600 gives the owner read and write access and nobody else any access.
  return platform::writeThenRename(path, bytes, 0600);
}

Error copyFile(const std::string& source, const std::string& target) {
  // The copy lands first at target + ".new" and is then renamed over target, so a failed copy
  // leaves the old target in place.
  return platform::copyThenRename(source, target + ".new", target);
}

struct sha256Stream::state {
  // The context is created with the state and freed in its destructor, so each stream owns exactly
  // one.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~state() { EVP_MD_CTX_free(md); }
};

sha256Stream::sha256Stream() : s_(std::make_unique<state>()) {
  EVP_DigestInit_ex(s_->md, EVP_sha256(), nullptr);
}

sha256Stream::~sha256Stream() = default;

void sha256Stream::update(const void* data, size_t n) {
  // Zero-length pieces are skipped.
  if (n > 0) EVP_DigestUpdate(s_->md, data, n);
}

std::string sha256Stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest length, 32 bytes for SHA-256, so the hex string has 64 characters.
  EVP_DigestFinal_ex(s_->md, digest, &len);
  return hexEncode(digest, len);
}

FileDigest fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", Error::format("open %s: cannot open", path.c_str())};
  sha256Stream h;
  Error err;
  char buf[1 << 16];
  // The loop runs until a read reaches end of file. The last short read still counts through
  // gcount, and only bad() marks a real read error, because eof and fail are expected at the end.
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) h.update(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) err = Error::format("read %s: read error", path.c_str());
  return {h.hex(), err};
}

Result<std::string> openFileSHA256(platform::File& f) {
  sha256Stream h;
  std::string buf(1 << 16, '\0');
  while (true) {
    auto n = f.read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    // A zero-byte read marks end of file.
    if (*n == 0) break;
    h.update(buf.data(), *n);
  }
  return h.hex();
}

bool sameFile(const std::string& path, std::string_view bytes) {
  FileDigest d = fileSHA256(path);
  // A missing or unreadable file counts as different.
  if (d.err) return false;
  return d.hex == sha256Hex(bytes);
}

Result<platform::ProcessImage> processImage(platform::ProcessId pid) {
  return platform::processImage(pid);
}

}  // namespace kelvor::core
