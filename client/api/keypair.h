// Device key pairs: X25519 keys clamped the way WireGuard clamps them, as standard Base64.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace kelvor::api {

struct keyPair {
  std::string PrivateKey;  // 44 characters of standard Base64
  std::string PublicKey;   // 44 characters of standard Base64
};

// A fresh key pair from the system's random source (a random-source failure aborts).
keyPair newKeypair();

// The clamped key pair for 32 given private-key bytes (the clamping is applied here).
Result<keyPair> keypairFromPrivate(const std::string& raw32);

}  // namespace kelvor::api
