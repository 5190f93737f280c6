/*
 * Converts the service's device configuration between JSON and WireGuard configuration text, wraps
 * that text for the machine's data protection, and parses such a text back into a tunnelConfig. On
 * the connect path, checkConfigFields runs before buildConfig so that no pasted value can add a
 * line of its own. writeTunnelConfig then protects the text under kTunnelName and writes it to
 * configPath(). parseConfig is the strict reader of such a text. It allows one Interface and one
 * Peer section, each key once, checks every value, and its errors name the line.
 */
#include "client/tunnel/config.h"

#include <cstdlib>
#include <set>

#include "client/core/files.h"
#include "client/core/locations.h"
#include "client/routes/addr.h"
#include "internal/base/json.h"
#include "platform/protect.h"

namespace kelvor::tunnel {

// Writes the same nine keys that from_json reads; TableOff is set by neither, so it never travels
// through JSON.
void to_json(Json& j, const deviceConfig& c) {
  j = Json{{"address", c.Address},
           {"dns", c.DNS},
           {"mtu", c.MTU},
           {"server_public_key", c.ServerPublicKey},
           {"endpoint", c.Endpoint},
           {"allowed_ips", c.AllowedIPs},
           {"keepalive", c.Keepalive},
           {"server_address", c.ServerAddress},
           {"tunnel_api", c.TunnelAPI}};
}

void from_json(const Json& j, deviceConfig& c) {
  getIfPresent(j, "address", c.Address);
  getIfPresent(j, "dns", c.DNS);
  getIfPresent(j, "mtu", c.MTU);
  getIfPresent(j, "server_public_key", c.ServerPublicKey);
  getIfPresent(j, "endpoint", c.Endpoint);
  getIfPresent(j, "allowed_ips", c.AllowedIPs);
  getIfPresent(j, "keepalive", c.Keepalive);
  getIfPresent(j, "server_address", c.ServerAddress);
  getIfPresent(j, "tunnel_api", c.TunnelAPI);
}

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// Checks every string buildConfig pastes (MTU and Keepalive are numbers) and returns at the first
// bad field, in the order below.
Error checkConfigFields(const std::string& privateKey, const deviceConfig& c) {
  auto oneLine = [](const std::string& v) {
    for (unsigned char ch : v) {
      // Tab, CR, LF and every other byte below 0x20, and DEL, fail; bytes of 0x80 and above pass,
      // so UTF-8 text is allowed.
      if (ch < 0x20 || ch == 0x7f) return false;
    }
    return true;
  };
  auto check = [&](const char* what, const std::vector<std::string>& values) {
    for (const auto& v : values) {
      if (!oneLine(v)) {
        return Error::format("device configuration: %s contains a line break or control character",
                             what);
      }
    }
    return Error();
  };
  // Single strings are wrapped in one-element lists so the same lambda serves them and the lists.
  if (Error e = check("private key", {privateKey})) return e;
  if (Error e = check("address", c.Address)) return e;
  if (Error e = check("DNS server", c.DNS)) return e;
  if (Error e = check("server public key", {c.ServerPublicKey})) return e;
  if (Error e = check("allowed IP", c.AllowedIPs)) return e;
  return check("endpoint", {c.Endpoint});
}

// The line order is fixed. Table, DNS, MTU and PersistentKeepalive are left out when off, empty or
// not positive, but Address and AllowedIPs are always written, even when empty.
std::string buildConfig(const std::string& privateKey, const deviceConfig& c) {
  std::string t = "[Interface]\n";
  t += "PrivateKey = " + privateKey + "\n";
  t += "Address = " + join(c.Address) + "\n";
  if (c.TableOff) t += "Table = off\n";
  if (!c.DNS.empty()) t += "DNS = " + join(c.DNS) + "\n";
  if (c.MTU > 0) t += "MTU = " + std::to_string(c.MTU) + "\n";
  t += "\n[Peer]\n";
  t += "PublicKey = " + c.ServerPublicKey + "\n";
  t += "AllowedIPs = " + join(c.AllowedIPs) + "\n";
  t += "Endpoint = " + c.Endpoint + "\n";
  if (c.Keepalive > 0) t += "PersistentKeepalive = " + std::to_string(c.Keepalive) + "\n";
  return t;
}

// The system's data protection keeps a description beside the protected bytes; ours stores it
// inside the protected plain text as a two-byte length, the description, then the bytes, so it
// is as tamper-proof as the bytes themselves.
Result<Bytes> protectConfig(platform::DataProtection& machine, const std::string& description,
                            const std::string& text) {
  // The length must fit the two-byte prefix, so 65535 bytes is the longest description.
  if (description.size() > 0xffff) return Error::make("description too long");
  Bytes plain;
  plain.reserve(2 + description.size() + text.size());
  // Big-endian length: "Kelvor" (6 bytes) becomes 0x00 0x06, then its six bytes, then the text.
  plain.push_back(static_cast<uint8_t>(description.size() >> 8));
  plain.push_back(static_cast<uint8_t>(description.size() & 0xff));
  plain.insert(plain.end(), description.begin(), description.end());
  plain.insert(plain.end(), text.begin(), text.end());
  return machine.protect(plain);
}

Result<unprotectedConfig> unprotectConfig(platform::DataProtection& machine, const Bytes& blob) {
  auto plain = machine.unprotect(blob);
  if (!plain.ok()) return plain.error();
  if (plain->size() < 2) return Error::make("protected configuration without a description");
  // Reads the big-endian length back: 0x00 0x06 gives n = 6, the description is bytes 2 to 7 and
  // the text starts at byte 8; an empty text is accepted.
  size_t n = (size_t{(*plain)[0]} << 8) | (*plain)[1];
  // A blob shorter than the length it claims is refused with the same message as one too short for
  // the prefix.
  if (plain->size() < 2 + n) return Error::make("protected configuration without a description");
  unprotectedConfig out;
  out.description.assign(plain->begin() + 2, plain->begin() + 2 + static_cast<long>(n));
  out.text.assign(plain->begin() + 2 + static_cast<long>(n), plain->end());
  return out;
}

Error writeTunnelConfig(const std::string& text, platform::DataProtection& machine) {
  // The folder and encryption errors carry their own prefixes, so a caller can tell which step
  // failed.
  if (Error err = core::ensureDataDir()) return Error::wrap("create data folder: ", err);
  auto blob = protectConfig(machine, kTunnelName, text);
  if (!blob.ok()) return Error::wrap("encrypt config: ", blob.error());
  // In the portable edition this is the protected writer of its machine folder.
  return core::writeFileAtomic(
      core::configPath(),
      std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

Error writeTunnelConfig(const std::string& text) {
  // Protects with the machine's own data protection.
  return writeTunnelConfig(text, platform::machineDataProtection());
}

namespace {

std::string trim(std::string_view s) {
  // Only spaces, tabs and CR are trimmed, so text with CRLF endings parses like text with LF
  // endings.
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) b--;
  return std::string(s.substr(a, b - a));
}

// Splits on commas, trims each item and drops empty ones: " a, ,b " gives {"a", "b"} and "" gives
// an empty list.
std::vector<std::string> splitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  // The "<=" lets the item after the last comma be read; for "a," that item is empty and dropped.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string item = trim(std::string_view(v).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool validKey(const std::string& k) {
  // A key passes only if its base64 decodes to exactly 32 bytes.
  auto raw = base64Decode(k);
  return raw.ok() && raw->size() == 32;
}

// An address with an optional prefix length ("10.0.0.2/32", "fd00::2/128").
bool validPrefix(const std::string& p, bool needLength) {
  size_t slash = p.find('/');
  if (slash == std::string::npos && needLength) return false;
  auto ip = routes::parseIP(std::string_view(p).substr(0, slash));
  if (!ip) return false;
  if (slash == std::string::npos) return true;
  std::string len = p.substr(slash + 1);
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int n = std::atoi(len.c_str());
  return n <= (ip->v4 ? 32 : 128);
}

Result<int> number(const std::string& v, int lo, int hi) {
  // Only digits and at most six of them, so atoi cannot overflow an int; no sign is accepted.
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
    return Error::make("not a number");
  int n = std::atoi(v.c_str());
  if (n < lo || n > hi) return Error::make("out of range");
  return n;
}

}  // namespace

Result<tunnelConfig> parseConfig(const std::string& text) {
  tunnelConfig c;
  enum { kNone, kInterface, kPeer } section = kNone;
  bool sawPeer = false;
  std::set<std::string> seenInterface, seenPeer;
  // Every line is counted, blank and comment lines too, so an error's line number matches the text
  // as written.
  size_t lineNo = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = trim(
        std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    lineNo++;
    // A '#' anywhere starts a comment; what is left is trimmed again.
    if (size_t hash = line.find('#'); hash != std::string::npos) line = trim(line.substr(0, hash));
    if (line.empty()) continue;
    auto bad = [&](const char* what) { return Error::format("config line %zu: %s", lineNo, what); };
    // A second [Interface] header continues the same section, and its keys still meet
    // seenInterface.
    if (line == "[Interface]") {
      section = kInterface;
      continue;
    }
    if (line == "[Peer]") {
      if (sawPeer) return bad("more than one peer");
      sawPeer = true;
      section = kPeer;
      continue;
    }
    size_t eq = line.find('=');
    // A key = value line before any section header is refused, as is a line without '='.
    if (eq == std::string::npos || section == kNone) return bad("not a key = value line");
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // Our own text names each key once; a second one can only have been slipped in.
    if (!(section == kInterface ? seenInterface : seenPeer).insert(key).second) {
      return bad("repeated key");
    }
    if (section == kInterface) {
      if (key == "PrivateKey") {
        if (!validKey(value)) return bad("invalid private key");
        c.privateKey = value;
      } else if (key == "Address") {
        // "Address = " with no items adds nothing and is accepted, as is an empty AllowedIPs list.
        for (auto& a : splitList(value)) {
          if (!validPrefix(a, false)) return bad("invalid address");
          c.addresses.push_back(a);
        }
      } else if (key == "Table") {
        // "auto" is accepted and leaves tableOff false.
        if (value != "off" && value != "auto") return bad("invalid table");
        c.tableOff = value == "off";
      } else if (key == "DNS") {
        for (auto& a : splitList(value)) {
          if (!routes::parseIP(a)) return bad("invalid DNS server");
          c.dns.push_back(a);
        }
      } else if (key == "MTU") {
        // MTU must be from 576 to 65535.
        auto n = number(value, 576, 65535);
        if (!n.ok()) return bad("invalid MTU");
        c.mtu = *n;
      } else {
        return bad("unknown key");
      }
    } else {
      if (key == "PublicKey") {
        if (!validKey(value)) return bad("invalid public key");
        c.publicKey = value;
      } else if (key == "PresharedKey") {
        if (!validKey(value)) return bad("invalid preshared key");
        c.presharedKey = value;
      } else if (key == "AllowedIPs") {
        for (auto& a : splitList(value)) {
          if (!validPrefix(a, true)) return bad("invalid allowed IP");
          c.allowedIPs.push_back(a);
        }
      } else if (key == "Endpoint") {
        size_t colon = value.rfind(':');
        if (value.empty() || colon == std::string::npos || colon == 0 ||
            !number(value.substr(colon + 1), 1, 65535).ok())
          return bad("invalid endpoint");
        c.endpoint = value;
      } else if (key == "PersistentKeepalive") {
        // A keepalive of 0 is accepted.
        auto n = number(value, 0, 65535);
        if (!n.ok()) return bad("invalid keepalive");
        c.keepalive = *n;
      } else {
        return bad("unknown key");
      }
    }
  }
  // After the loop, only a private key and a peer with a public key are required. Addresses,
  // endpoint and allowed IPs may be missing.
  if (c.privateKey.empty()) return Error::make("config: no private key");
  if (!sawPeer || c.publicKey.empty()) return Error::make("config: no peer");
  return c;
}

}  // namespace kelvor::tunnel
