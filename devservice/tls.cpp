/*
 * Creates, parses and stores the service's TLS identity with OpenSSL. makeIdentity generates a key
 * and a self-signed certificate, writes both as PEM through memory BIOs and derives the pin.
 * loadOrCreateIdentity reuses a stored file, or makes a new identity and saves key then
 * certificate in one file. Free lets unique_ptr release the OpenSSL objects on every return path.
 */
#include "devservice/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "internal/base/encoding.h"

namespace kelvor::dev {

namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

// A non-positive length yields an empty string rather than reading from data.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

X509* parseCertificate(const std::string& pem) {
  // The memory BIO reads pem's buffer in place, which stays alive for the whole call.
  std::unique_ptr<BIO, Free> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr;
}

EVP_PKEY* parsePrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, Free> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr;
}

Result<std::string> pinOfCertificate(const std::string& certPEM) {
  std::unique_ptr<X509, Free> cert(parseCertificate(certPEM));
  if (!cert) return Error::make("parse certificate");
  unsigned char* der = nullptr;
  // With *der null, i2d allocates the DER buffer itself, and it is freed only after hashing. The
  // 32-byte digest becomes a 44-character Base64 pin.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (n <= 0) return Error::make("encode public key");
  Bytes digest = sha256(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return base64Encode(digest);
}

Result<tlsIdentity> makeIdentity() {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  if (!key) return Error::make("generate server key");
  std::unique_ptr<X509, Free> cert(X509_new());
  // Version numbers are zero-based, so 2 makes an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  Bytes serial = randomBytes(8);
  // Clearing the top bit keeps the 64-bit serial a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // notBefore is set an hour in the past so a client clock running slightly behind still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, plus signing with the certificate's own key, makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Error::make("sign certificate");

  std::unique_ptr<BIO, Free> kb(BIO_new(BIO_s_mem())), cb(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(cb.get(), cert.get())) {
    return Error::make("encode server identity");
  }
  tlsIdentity id{bioText(cb.get()), bioText(kb.get()), ""};
  auto pin = pinOfCertificate(id.certPEM);
  if (!pin) return pin.error();
  id.pin = *pin;
  return id;
}

Result<tlsIdentity> loadOrCreateIdentity(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    // The file holds both PEM blocks, so the same text serves as certificate and key, and each
    // reader looks for its own block type.
    tlsIdentity id{text, text, ""};
    std::unique_ptr<EVP_PKEY, Free> key(parsePrivateKey(text));
    auto pin = pinOfCertificate(text);
    if (!key || !pin) return Error::make("read server identity " + path + ": damaged");
    id.pin = *pin;
    return id;
  }
  auto id = makeIdentity();
  if (!id) return id;
  const std::string text = id->keyPEM + id->certPEM;
  // O_EXCL refuses to overwrite a file that appeared since the read attempt, and mode 0600 keeps
  // the private key readable by the owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::make("create server identity " + path);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) return Error::make("write server identity " + path);
  return id;
}

}  // namespace kelvor::dev
