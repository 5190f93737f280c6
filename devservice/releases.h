// Releases of the substitute service: a signing key pair of its own (the client is given the
// public half through KELVOR_DEV_RELEASE_KEY), the signed release record of
// "/api/releases/latest", and the new executable and its patches from earlier builds, served
// with ranges. The catalogue is the JSON file named by KELVOR_DEVSERVICE_RELEASES, read on
// every request so tests can change it while the service runs (README.md describes it, with
// the faults it can switch on).
#pragma once

#include <string>

#include "internal/base/result.h"

namespace kelvor::dev {

class Service;

// The release-signing key: an Ed25519 private key in PEM, made on first start and kept (0600)
// so the public half stays the same across restarts.
struct releaseKey {
  std::string privatePEM;
  std::string publicBase64;  // the raw 32-byte public key, standard Base64
};
Result<releaseKey> loadOrCreateReleaseKey(const std::string& path);
Result<releaseKey> makeReleaseKey();

// Signs bytes with the key: the standard Base64 of the 64-byte signature.
Result<std::string> signRelease(const releaseKey& key, const std::string& payload);

void registerReleaseHandlers(Service& svc, const releaseKey& key);

}  // namespace kelvor::dev
