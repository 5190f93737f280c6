// The tunnel's configuration: the device configuration the service answers "/api/device" with,
// the WireGuard configuration text built from it, and the protected file the tunnel service
// reads. The tunnel name ties together the service name, the file name, the description inside
// the protected file and the adapter's name; the runner refuses a file where they disagree.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "client/tunnel/records.h"
#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace kelvor::platform {
class DataProtection;
}

namespace kelvor::tunnel {

inline constexpr const char* kTunnelName = "Kelvor";
inline constexpr const char* kServiceName = "WireGuardTunnel$Kelvor";
inline constexpr const char* kServiceDisplayName = "Kelvor VPN Tunnel";
inline constexpr const char* kServiceDescription =
    "WireGuard tunnel for Kelvor VPN. Started and stopped by the Kelvor app.";
inline constexpr const char* kConfigSuffix = ".conf.dpapi";
inline constexpr int kConnectionMTU = 1360;

void to_json(nlohmann::ordered_json& j, const deviceConfig& c);
void from_json(const nlohmann::ordered_json& j, deviceConfig& c);

// The WireGuard configuration text: lines end with "\n", lists are joined with ", ".
std::string buildConfig(const std::string& privateKey, const deviceConfig& c);
// Every value buildConfig pastes into the text must stay on its line: a value from the
// service with a line break could add keys of its own ("device configuration: %s contains a
// line break or control character").
Error checkConfigFields(const std::string& privateKey, const deviceConfig& c);

// The protected file's content: the text bound to this machine, with its description stored
// beside it the way the system's data protection keeps one.
Result<Bytes> protectConfig(platform::DataProtection& machine, const std::string& description,
                            const std::string& text);
struct unprotectedConfig {
  std::string description;
  std::string text;
};
Result<unprotectedConfig> unprotectConfig(platform::DataProtection& machine, const Bytes& blob);

// Encrypts the text for this machine and writes it to configPath() atomically (owner only).
Error writeTunnelConfig(const std::string& text, platform::DataProtection& machine);
Error writeTunnelConfig(const std::string& text);

// The parsed configuration text, as the tunnel runner applies it.
struct tunnelConfig {
  std::string privateKey;
  std::vector<std::string> addresses;  // with prefix length
  bool tableOff = false;
  std::vector<std::string> dns;
  int mtu = 0;
  std::string publicKey;
  std::string presharedKey;
  std::vector<std::string> allowedIPs;
  std::string endpoint;
  int keepalive = 0;
};
// Reads a configuration text; an unknown section or key, a key given twice in a section, a bad
// key, address or number is an error naming the line.
Result<tunnelConfig> parseConfig(const std::string& text);

}  // namespace kelvor::tunnel
