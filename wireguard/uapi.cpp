#include "wireguard/uapi.h"

#include <cerrno>
#include <charconv>

#include "wireguard/device.h"

namespace kelvor::wg {

const Error& kIpcInvalid() {
  static const Error e = Error::make("invalid configuration");
  return e;
}
const Error& kIpcPortInUse() {
  static const Error e = Error::make("port in use");
  return e;
}
const Error& kIpcIo() {
  static const Error e = Error::make("input/output error");
  return e;
}
const Error& kIpcProtocol() {
  static const Error e = Error::make("protocol error");
  return e;
}

int ipcErrno(const Error& err) {
  if (!err) return 0;
  if (isError(err, kIpcPortInUse())) return -EADDRINUSE;
  if (isError(err, kIpcIo())) return -EIO;
  if (isError(err, kIpcProtocol())) return -EPROTO;
  return -EINVAL;
}

ConfigChange::~ConfigChange() {
  if (privateKey) wipe(*privateKey);
  for (auto& p : peers)
    if (p.presharedKey) wipe(*p.presharedKey);
}

namespace {

Error invalid(const std::string& text) {
  return Error::withCause(text, kIpcInvalid());
}

template <typename T>
bool parseNumber(std::string_view v, T& out) {
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && ptr == v.data() + v.size();
}

Result<Key> parseKey(std::string_view key, std::string_view v) {
  auto k = keyFromHex(v);
  if (!k.ok()) return invalid("invalid " + std::string(key) + ": " + k.error().message());
  return k;
}

}  // namespace

Result<ConfigChange> parseConfigChange(std::string_view text) {
  ConfigChange c;
  PeerChange* peer = nullptr;
  bool peerKeysSeen = false;  // update_only is only meaningful right after public_key
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return invalid("line without '=': " + std::string(line));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = parseKey(key, value);
      if (!k.ok()) return k.error();
      c.peers.push_back(PeerChange{});
      peer = &c.peers.back();
      peer->publicKey = *k;
      peerKeysSeen = false;
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = parseKey(key, value);
        if (!k.ok()) return k.error();
        c.privateKey = *k;
      } else if (key == "listen_port") {
        uint16_t port;
        if (!parseNumber(value, port)) return invalid("invalid listen_port: " + std::string(value));
        c.listenPort = port;
      } else if (key == "fwmark") {
        uint32_t mark;
        if (!parseNumber(value, mark)) return invalid("invalid fwmark: " + std::string(value));
        c.fwmark = mark;
      } else if (key == "replace_peers") {
        if (value != "true") return invalid("invalid replace_peers: " + std::string(value));
        c.replacePeers = true;
      } else {
        return invalid("invalid device key: " + std::string(key));
      }
      continue;
    }
    if (key == "update_only") {
      if (value != "true" || peerKeysSeen) return invalid("invalid update_only");
      peer->updateOnly = true;
      continue;
    }
    peerKeysSeen = true;
    if (key == "remove") {
      if (value != "true") return invalid("invalid remove: " + std::string(value));
      peer->remove = true;
    } else if (key == "preshared_key") {
      auto k = parseKey(key, value);
      if (!k.ok()) return k.error();
      peer->presharedKey = *k;
    } else if (key == "endpoint") {
      peer->endpoint = std::string(value);
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs;
      if (!parseNumber(value, secs))
        return invalid("invalid persistent_keepalive_interval: " + std::string(value));
      peer->keepaliveInterval = secs;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid("invalid replace_allowed_ips: " + std::string(value));
      peer->replaceAllowedIps = true;
    } else if (key == "allowed_ip") {
      auto p = parsePrefix(value);
      if (!p.ok()) return invalid("invalid allowed_ip: " + p.error().message());
      peer->allowedIps.push_back(*p);
    } else if (key == "protocol_version") {
      if (value != "1") return invalid("invalid protocol_version: " + std::string(value));
    } else {
      return invalid("invalid peer key: " + std::string(key));
    }
  }
  return c;
}

std::string ipcHandle(Device& device, std::string_view request) {
  size_t nl = request.find('\n');
  std::string_view first = request.substr(0, nl);
  std::string_view body =
      nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  if (first == "get=1") {
    if (!body.empty() && body[0] != '\n') return "errno=" + std::to_string(-EINVAL) + "\n\n";
    return device.ipcGet() + "\n";
  }
  if (first == "set=1") {
    Error err = device.ipcSet(body);
    return "errno=" + std::to_string(ipcErrno(err)) + "\n\n";
  }
  return "errno=" + std::to_string(-EINVAL) + "\n\n";
}

}  // namespace kelvor::wg
