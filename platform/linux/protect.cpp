/*
 * Seals data with AES-256-GCM under a 32-byte key kept in a file that only its owner may read.
 * Each blob holds a 13-byte header (magic, scope byte and the first 8 bytes of the SHA-256 of an
 * identity string), a random 12-byte nonce, the ciphertext and a 16-byte tag. The header is
 * authenticated as additional data. The key is read or created on first use and then cached under
 * a mutex. One instance serves the current user and one the machine, and each lasts for the life
 * of the process.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/folders.h"

namespace kelvor::platform {

namespace {

constexpr char kMagic[4] = {'K', 'V', 'D', 'P'};
// For example, 10 plain bytes give a blob of 13 + 12 + 10 + 16 = 51 bytes.
constexpr size_t kHeader = 4 + 1 + 8;  // magic, scope, owner tag
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

class KeyFileProtection final : public DataProtection {
 public:
  KeyFileProtection(ProtectScope scope, std::string keyPath, std::string identity)
      : scope_(scope), keyPath_(std::move(keyPath)) {
    // Only the first 8 bytes of the identity's digest are kept, and they go into every header.
    Bytes h = sha256(identity);
    std::memcpy(owner_, h.data(), sizeof owner_);
  }

  Result<Bytes> protect(const Bytes& plain) override {
    auto key = loadKey(true);
    if (!key.ok()) return key.error();
    Bytes out(kHeader + kNonce + plain.size() + kTag);
    header(out.data());
    randomFill(out.data() + kHeader, kNonce);
    auto err = crypt(true, *key, out.data(), out.data() + kHeader, plain.data(), plain.size(),
                     out.data() + kHeader + kNonce, out.data() + out.size() - kTag);
    if (err) return err;
    return out;
  }

  Result<Bytes> unprotect(const Bytes& blob) override {
    // A blob of exactly 41 bytes holds an empty message; anything shorter cannot hold header,
    // nonce and tag.
    if (blob.size() < kHeader + kNonce + kTag) return Error::make("protected data is damaged");
    uint8_t want[kHeader];
    header(want);
    // The header is checked first to give a clearer error for data from another scope or identity.
    // The tag check would refuse such data anyway, since the header is authenticated.
    if (std::memcmp(blob.data(), want, kHeader) != 0) {
      return Error::make("protected data belongs to another user or machine");
    }
    auto key = loadKey(false);
    if (!key.ok()) return key.error();
    // For example, a 51-byte blob gives n = 13 + 12 + 16 subtracted from 51, which is 10.
    size_t n = blob.size() - kHeader - kNonce - kTag;
    Bytes out(n);
    Bytes tag(blob.end() - kTag, blob.end());
    auto err = crypt(false, *key, blob.data(), blob.data() + kHeader,
                     blob.data() + kHeader + kNonce, n, out.data(), tag.data());
    if (err) return err;
    return out;
  }

 private:
  void header(uint8_t* h) const {
    std::memcpy(h, kMagic, 4);
    h[4] = static_cast<uint8_t>(scope_);
    std::memcpy(h + 5, owner_, 8);
  }

  Result<Bytes> loadKey(bool create) {
    std::lock_guard lk(mu_);
    // Once loaded, the key is never read from the file again.
    if (!key_.empty()) return key_;
    // A key path that is not absolute comes from an unknown data folder; a key made relative to
    // whatever folder the process runs in would be found by nobody else.
    if (keyPath_.empty() || keyPath_[0] != '/') {
      return Error::make("protection key: no data folder to keep it in");
    }
    // Only a missing key is created, and only when protecting. Any other access failure falls
    // through to readKeyLocked, which reports it, and unprotect never creates a key.
    if (create && ::access(keyPath_.c_str(), F_OK) != 0 && errno == ENOENT)
      return createKeyLocked();
    return readKeyLocked();
  }

  Result<Bytes> readKeyLocked() {
    // O_NOFOLLOW refuses a symbolic link as the key file.
    int fd = ::open(keyPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error::format("open protection key: %s", std::strerror(errno));
    Bytes k(32);
    ssize_t n = ::read(fd, k.data(), k.size());
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    if (n != 32) return Error::make("protection key is damaged");
    // The key file must belong to the effective user with no group or other bits set. A key made
    // by createKeyLocked with mode 0600 passes.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return Error::make("protection key is not private to its owner");
    }
    key_ = k;
    return key_;
  }

  Result<Bytes> createKeyLocked() {
    std::string dir = dirName(keyPath_);
    if (!makeDirs(dir, 0700))
      return Error::format("create %s: %s", dir.c_str(), std::strerror(errno));
    Bytes k = randomBytes(32);
    // The random suffix and O_EXCL keep concurrent creators from sharing one temporary file.
    std::string tmp = keyPath_ + ".tmp-" + hexEncode(randomBytes(6));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error::format("create protection key: %s", std::strerror(errno));
    // fsync runs before the link, so the name keyPath_ never points at key bytes that are not yet
    // on disk.
    bool ok = ::write(fd, k.data(), k.size()) == 32 && ::fsync(fd) == 0;
    ::close(fd);
    // link() fails when another process created the key first; that key then wins.
    if (ok && ::link(tmp.c_str(), keyPath_.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(tmp.c_str());
    if (!ok) return Error::format("write protection key: %s", std::strerror(errno));
    // Reading back applies the same checks and caches whichever key won the race.
    return readKeyLocked();
  }

  static Error crypt(bool enc, const Bytes& key, const uint8_t* aad, const uint8_t* nonce,
                     const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c) return Error::make("cipher unavailable");
    int len = 0;
    // GCM needs this order: the nonce length is set before the key and nonce, and the header goes
    // in as additional data (null output) before the message.
    bool ok = EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc ? 1 : 0) &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) &&
              EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce, enc ? 1 : 0) &&
              EVP_CipherUpdate(c, nullptr, &len, aad, kHeader);
    if (ok && n > 0) ok = EVP_CipherUpdate(c, out, &len, in, static_cast<int>(n));
    // When opening, the expected tag must be set before the final step, which fails if the tag
    // does not match.
    if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag);
    if (ok) ok = EVP_CipherFinal_ex(c, out + (n > 0 ? len : 0), &len);
    // When sealing, the tag exists only after the final step.
    if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, tag);
    EVP_CIPHER_CTX_free(c);
    if (!ok) return Error::make(enc ? "protect data failed" : "protected data does not open");
    return Error();
  }

  ProtectScope scope_;
  std::string keyPath_;
  uint8_t owner_[8];
  std::mutex mu_;
  // An empty key_ means no key has been loaded yet.
  Bytes key_;  // guarded by mu_
};

std::string machineIdentity() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  // A missing or empty machine-id falls back to the host name.
  if (id.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    id = host;
  }
  return id;
}

}  // namespace

std::unique_ptr<DataProtection> newKeyFileProtection(ProtectScope scope, std::string keyPath,
                                                     std::string identity) {
  return std::make_unique<KeyFileProtection>(scope, std::move(keyPath), std::move(identity));
}

DataProtection& userDataProtection() {
  // The pointer is released and never freed, so the instance outlives other statics. With no local
  // data folder the key path is empty, and loadKey refuses it.
  static DataProtection* p = [] {
    std::string local = localAppDataDir();
    return newKeyFileProtection(ProtectScope::kUser,
                                local.empty() ? "" : joinPath(local, ".kelvor-protect", "user.key"),
                                "uid:" + std::to_string(::geteuid()))
        .release();
  }();
  return *p;
}

DataProtection& machineDataProtection() {
  static auto* p =
      newKeyFileProtection(ProtectScope::kMachine,
                           joinPath(programDataDir(), ".kelvor-protect", "machine.key"),
                           "machine:" + machineIdentity())
          .release();
  return *p;
}

}  // namespace kelvor::platform
