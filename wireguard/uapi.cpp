/*
 * Parses the text of a configuration protocol "set" into a ConfigChange, maps error causes to
 * negative errno values, and serves one get or set exchange against a Device. parseConfigChange
 * splits the text into lines and passes each key and value to parseLine. parseLine fills device
 * fields until the first public_key line, and after that it fills the most recently started
 * PeerChange. The first bad line stops the parse, and the error names the line number with
 * kIpcInvalid as its cause. Parsed secret keys are wiped from temporaries, and the change record
 * wipes them again when it is destroyed.
 */
#include "wireguard/uapi.h"

#include <cerrno>
#include <charconv>

#include "wireguard/device.h"

namespace kelvor::wg {

// Each sentinel is built once, on the first call, and every later call returns that same object,
// so isError always has the same cause to test against.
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

// The specific causes are checked first. Any other non-empty error becomes -EINVAL, whether it was
// wrapped with kIpcInvalid or has no known cause at all.
int ipcErrno(const Error& err) {
  if (!err) return 0;
  if (isError(err, kIpcPortInUse())) return -EADDRINUSE;
  if (isError(err, kIpcIo())) return -EIO;
  if (isError(err, kIpcProtocol())) return -EPROTO;
  return -EINVAL;
}

// Secrets are wiped here so they do not stay in freed memory after the change has been parsed or
// applied.
ConfigChange::~ConfigChange() {
  if (privateKey) wipe(*privateKey);
  for (auto& p : peers)
    if (p.presharedKey) wipe(*p.presharedKey);
}

namespace {

// Every parse refusal is wrapped with kIpcInvalid as its cause, so ipcErrno answers -EINVAL for
// all of them.
Error invalid(const std::string& text) {
  return Error::withCause(text, kIpcInvalid());
}

template <typename T>
bool parseNumber(std::string_view v, T& out) {
  // A value is accepted only if from_chars consumes the whole view. For a uint16_t, "51820"
  // passes, "70000" fails as out of range, "5x" leaves ptr short of the end, and "-1" fails for
  // unsigned types. An empty view is refused outright.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && ptr == v.data() + v.size();
}

// A key name as it may appear in an error: protocol names are short lowercase words; anything
// else could be a secret typed in the wrong place and is not repeated.
std::string nameOf(std::string_view key) {
  // For example, "listen_port" is returned unchanged. A hex key fails because it contains digits,
  // and so does any name longer than 32 characters; both become "(unreadable key)".
  bool plain = !key.empty() && key.size() <= 32;
  for (char ch : key) plain = plain && ((ch >= 'a' && ch <= 'z') || ch == '_');
  return plain ? std::string(key) : "(unreadable key)";
}

// Reads one line into c. Errors name the key and never the value: a mistyped line may hold a
// private or preshared key.
Error parseLine(std::string_view key, std::string_view value, ConfigChange& c, PeerChange*& peer,
                bool& peerKeysSeen) {
  auto bad = [&] { return invalid("invalid " + nameOf(key)); };
  // A public_key line starts a new PeerChange, and every later line applies to it, so device keys
  // are only accepted before the first one. Repeated public_key lines each add their own entry, in
  // order.
  if (key == "public_key") {
    auto k = keyFromHex(value);
    if (!k.ok()) return bad();
    c.peers.push_back(PeerChange{});
    peer = &c.peers.back();
    peer->publicKey = *k;
    // Resetting this flag allows update_only again directly after this public_key line.
    peerKeysSeen = false;
    return {};
  }
  if (peer == nullptr) {
    if (key == "private_key") {
      auto k = keyFromHex(value);
      if (!k.ok()) return bad();
      c.privateKey = *k;
      // The temporary parsed key is wiped once it has been copied into the change.
      wipe(*k);
    } else if (key == "listen_port") {
      uint16_t port;
      if (!parseNumber(value, port)) return bad();
      c.listenPort = port;
    } else if (key == "fwmark") {
      uint32_t mark;
      if (!parseNumber(value, mark)) return bad();
      c.fwmark = mark;
    } else if (key == "replace_peers") {
      if (value != "true") return bad();
      c.replacePeers = true;
    } else {
      return invalid("unknown device key " + nameOf(key));
    }
    return {};
  }
  // update_only must come before any other key for this peer. For example,
  // "endpoint=...\nupdate_only=true" is refused because the endpoint line has already set
  // peerKeysSeen.
  if (key == "update_only") {
    if (value != "true" || peerKeysSeen) return bad();
    peer->updateOnly = true;
    return {};
  }
  peerKeysSeen = true;
  if (key == "remove") {
    if (value != "true") return bad();
    peer->remove = true;
  } else if (key == "preshared_key") {
    auto k = keyFromHex(value);
    if (!k.ok()) return bad();
    peer->presharedKey = *k;
    wipe(*k);
  } else if (key == "endpoint") {
    // The endpoint is kept as text here. Device::ipcSet turns it into an address before the device
    // is changed.
    peer->endpoint = std::string(value);
  } else if (key == "persistent_keepalive_interval") {
    uint16_t secs;
    if (!parseNumber(value, secs)) return bad();
    peer->keepaliveInterval = secs;
  } else if (key == "replace_allowed_ips") {
    if (value != "true") return bad();
    peer->replaceAllowedIps = true;
  } else if (key == "allowed_ip") {
    if (!parsePrefix(value).ok()) return bad();
    peer->allowedIps.push_back(*parsePrefix(value));
  } else if (key == "protocol_version") {
    // protocol_version is checked but never stored, and "1" is the only value accepted.
    if (value != "1") return bad();
  } else {
    // Device keys such as listen_port end up here once a peer block has begun.
    return invalid("unknown peer key " + nameOf(key));
  }
  return {};
}

}  // namespace

// Every line is parsed before anything is returned, so the caller gets either a whole change or an
// error, never part of one.
Result<ConfigChange> parseConfigChange(std::string_view text) {
  ConfigChange c;
  PeerChange* peer = nullptr;
  bool peerKeysSeen = false;  // update_only is only meaningful right after public_key
  int number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final line with no newline is still processed, and text becomes empty afterwards.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An empty line ends the body. Anything after it is ignored, as "ignored=after blank" in the
    // test shows.
    if (line.empty()) break;
    number++;
    size_t eq = line.find('=');
    // The line is split at the first '=', so a value may itself contain '='.
    Error err = eq == std::string_view::npos
                    ? invalid("line without '='")
                    : parseLine(line.substr(0, eq), line.substr(eq + 1), c, peer, peerKeysSeen);
    if (err) return invalid("line " + std::to_string(number) + ": " + err.message());
  }
  return c;
}

// Only the first line chooses the operation. The answer to "set" is just the errno line followed
// by a blank line.
std::string ipcHandle(Device& device, std::string_view request) {
  size_t nl = request.find('\n');
  std::string_view first = request.substr(0, nl);
  std::string_view body =
      nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  if (first == "get=1") {
    // For "get=1\n\n" the body is "\n", which passes. "get=1\nx" is refused.
    if (!body.empty() && body[0] != '\n') return "errno=" + std::to_string(-EINVAL) + "\n\n";
    std::string answer = device.ipcGet();
    // ipcGet ends with "errno=0\n", and this extra newline adds the blank line that closes the
    // answer.
    answer.push_back('\n');
    return answer;
  }
  if (first == "set=1") {
    Error err = device.ipcSet(body);
    return "errno=" + std::to_string(ipcErrno(err)) + "\n\n";
  }
  // Any other first line, such as "hello", is answered with -EINVAL.
  return "errno=" + std::to_string(-EINVAL) + "\n\n";
}

}  // namespace kelvor::wg
