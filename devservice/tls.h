// The substitute service's TLS identity: a self-signed certificate over a fresh P-256 key,
// made in code (nothing committed), and the pin the client checks: standard Base64 of the
// SHA-256 of the certificate's DER SubjectPublicKeyInfo.
#pragma once

#include <string>

#include "internal/base/result.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kelvor::dev {

struct tlsIdentity {
  std::string certPEM;
  std::string keyPEM;
  std::string pin;
};

// A new key and a self-signed certificate for "127.0.0.1", valid for a year.
Result<tlsIdentity> makeIdentity();
// Reads an identity from a PEM file holding the key and the certificate; creates and stores
// one (mode 0600) when the file does not exist, so a restarted service keeps its pin.
Result<tlsIdentity> loadOrCreateIdentity(const std::string& path);

// The pin of a PEM certificate.
Result<std::string> pinOfCertificate(const std::string& certPEM);

// Parsed forms for an SSL server; the caller frees them with X509_free / EVP_PKEY_free.
X509* parseCertificate(const std::string& pem);
EVP_PKEY* parsePrivateKey(const std::string& pem);

}  // namespace kelvor::dev
