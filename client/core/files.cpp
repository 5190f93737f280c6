#include "client/core/files.h"

#include <openssl/evp.h>

#include <fstream>

#include "client/core/locations.h"
#include "client/core/version.h"
#include "internal/base/encoding.h"
#include "platform/fileio.h"

namespace kelvor::core {

Error writeFileAtomic(const std::string& path, std::string_view bytes) {
  if (isPortableEdition() && installPathWithin(programData(), path)) {
    // The portable edition writes its machine files through the protected writer.
    return Error::format("write %s: protected writer not available yet", path.c_str());
  }
  return platform::writeThenRename(path, bytes, 0600);
}

Error copyFile(const std::string& source, const std::string& target) {
  return platform::copyThenRename(source, target + ".new", target);
}

FileDigest fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", Error::format("open %s: cannot open", path.c_str())};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  Error err;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(md, buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) err = Error::format("read %s: read error", path.c_str());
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

Result<platform::ProcessImage> processImage(platform::ProcessId pid) {
  return platform::processImage(pid);
}

}  // namespace kelvor::core
