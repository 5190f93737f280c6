// serverInfo: the service's base addresses and the pinned hash of its TLS public key. One
// read-only record per process, parsed at start from the built-in "server.json" (or, in
// developer builds, from the file named by KELVOR_DEV_SERVER_JSON).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::api {

struct serverInfo {
  std::string API;                // "api": the primary base address, no trailing slash
  std::vector<std::string> APIs;  // "apis", left out when empty: further base addresses
  std::string Pin;                // "pin": Base64 SHA-256 of the server's SubjectPublicKeyInfo
  std::string Relay;              // "relay": carried, read by no operation
};

// Parses the record from JSON text (exactly one document; unknown keys ignored).
Result<serverInfo> parseServerInfo(std::string_view text);
// The record as JSON text ("apis" left out when empty).
std::string encodeServerInfo(const serverInfo& info);

// Parses the built-in record, or the developer override, and installs it. A record that does
// not parse ends the process with "server.json: " and the parser's message: a client without
// a service address cannot do anything useful.
void initServerInfo();

// The process record. Before initServerInfo it is the empty record (no endpoint at all).
const serverInfo& servers();

// The endpoint list: API followed by APIs in their order.
std::vector<std::string> endpoints();

// The shared endpoint index: which endpoint (modulo the list's length) the next pooled call
// tries first. Read and written atomically only; the update download shares it.
std::atomic<uint32_t>& endpointIndex();

// Test seam: installs a record (addresses and pin) and resets the shared index to 0. Call it
// only while no request is running.
void setServersForTest(const serverInfo& info);

}  // namespace kelvor::api
