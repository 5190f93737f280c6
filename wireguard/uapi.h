// The cross-platform configuration protocol's "set" body parsed into a change record (pure,
// no device needed), and the errno values the protocol answers with. Parsing checks every line
// first, so a bad line leaves the device untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/keys.h"

namespace kelvor::wg {

// Sentinel causes; ipcErrno maps them to the negative errno the protocol reports.
const Error& kIpcInvalid();    // -EINVAL
const Error& kIpcPortInUse();  // -EADDRINUSE
const Error& kIpcIo();         // -EIO
const Error& kIpcProtocol();   // -EPROTO
// 0 for success; a negative errno otherwise.
int ipcErrno(const Error& err);

struct PeerChange {
  Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<Key> presharedKey;
  std::optional<std::string> endpoint;
  std::optional<uint16_t> keepaliveInterval;
  bool replaceAllowedIps = false;
  std::vector<Prefix> allowedIps;
};

struct ConfigChange {
  std::optional<Key> privateKey;
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerChange> peers;

  ~ConfigChange();
};

// Parses "key=value" lines up to the end or an empty line.
Result<ConfigChange> parseConfigChange(std::string_view text);

// Serves one protocol exchange: request is "get=1\n\n" or "set=1\n...\n\n"; the answer ends
// with "errno=N\n\n".
class Device;
std::string ipcHandle(Device& device, std::string_view request);

}  // namespace kelvor::wg
