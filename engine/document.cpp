/*
 * Turns the engine's JSON configuration into a Document or one error that names the place at
 * fault. parseDocument parses the text, then hands each top-level section to its own parser; these
 * read every JSON object through Obj, which checks types and ranges and records each key it is
 * asked about, so finish() can reject keys nobody asked for. Any failure throws Bad carrying a
 * dotted path such as "inbounds[1].mtu" and is caught once at the top. Only after the whole walk
 * does crossCheck confirm that each tag one section names is defined by another.
 */
#include "engine/document.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

namespace kelvor::engine {
namespace {

using nlohmann::json;

// A failure deep inside the walk; turned into the document's one error at the top. It never
// leaves this file.
struct Bad {
  // Already holds the place prefix, so the top only adds "document: ".
  std::string text;
};

// An empty place gives the bare message, as for top-level checks like "outbounds: at least one
// outbound is needed".
[[noreturn]] void fail(const std::string& place, const std::string& what) {
  throw Bad{place.empty() ? what : place + ": " + what};
}

// One JSON object being read: every key that is read is ticked off, and finish() rejects the
// rest, so a misspelt key is an error rather than silently ignored.
class Obj {
 public:
  // Holds a reference to j, so the Obj must not outlive the JSON value it reads.
  Obj(const json& j, std::string place) : j_(j), place_(std::move(place)) {
    if (!j_.is_object()) fail(place_, "expected an object");
  }

  // Builds the child's path; at the top level (empty place) "ntp" stays "ntp" rather than ".ntp".
  std::string at(const char* key) const { return place_.empty() ? key : place_ + "." + key; }
  // Marks the key as seen even when it is absent or null, so finish() accepts it; a null value
  // counts as absent, so "key": null behaves like leaving the key out.
  bool has(const char* key) {
    seen_.insert(key);
    auto it = j_.find(key);
    return it != j_.end() && !it->is_null();
  }
  // Does not mark the key as seen; callers call has() first.
  const json& get(const char* key) { return j_.at(key); }

  // A missing optional string comes back empty, so callers cannot tell an absent key from one set
  // to "".
  std::string str(const char* key, bool required = false) {
    if (!has(key)) {
      if (required) fail(at(key), "missing");
      return {};
    }
    const json& v = get(key);
    if (!v.is_string()) fail(at(key), "expected a string");
    return v.get<std::string>();
  }
  bool boolean(const char* key) {
    if (!has(key)) return false;
    const json& v = get(key);
    if (!v.is_boolean()) fail(at(key), "expected true or false");
    return v.get<bool>();
  }
  // A missing key returns def without the range check, which lets a caller pass a def outside
  // lo..hi to detect absence.
  int64_t integer(const char* key, int64_t def, int64_t lo, int64_t hi) {
    if (!has(key)) return def;
    const json& v = get(key);
    if (!v.is_number_integer() && !v.is_number_unsigned()) fail(at(key), "expected a whole number");
    // Checked before get<int64_t>() so a value above INT64_MAX is reported rather than wrapped to
    // a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
      fail(at(key), "out of range");
    }
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) fail(at(key), "out of range");
    return n;
  }
  // A string or a list of strings, as the document allows either for list-valued fields.
  std::vector<std::string> list(const char* key) {
    std::vector<std::string> out;
    if (!has(key)) return out;
    const json& v = get(key);
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
      return out;
    }
    if (!v.is_array()) fail(at(key), "expected a string or a list of strings");
    for (size_t i = 0; i < v.size(); i++) {
      if (!v[i].is_string()) fail(at(key) + "[" + std::to_string(i) + "]", "expected a string");
      out.push_back(v[i].get<std::string>());
    }
    return out;
  }
  // Returns null when the key is absent, letting callers write if (const json* a = o.array(...))
  // and skip the loop.
  const json* array(const char* key) {
    if (!has(key)) return nullptr;
    const json& v = get(key);
    if (!v.is_array()) fail(at(key), "expected a list");
    return &v;
  }
  // Only keys passed to has() (directly or through str, boolean, integer, list, array) are seen,
  // so a key that a branch never asks about, such as "listen" on a tun inbound, is reported as
  // unknown.
  void finish() const {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (!seen_.count(it.key())) fail(at(it.key().c_str()), "unknown key");
    }
  }

 private:
  const json& j_;
  std::string place_;
  // Keys asked about so far, present or not.
  std::set<std::string> seen_;
};

// item("inbounds", 1) gives "inbounds[1]".
std::string item(const std::string& place, size_t i) {
  return place + "[" + std::to_string(i) + "]";
}

// Comparison is exact and case-sensitive; "Route" is not "route".
void oneOf(const std::string& place, const std::string& value,
           std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (value == a) return;
  }
  fail(place, "unknown value \"" + value + "\"");
}

void checkIP(const std::string& place, const std::string& text, bool wantV6) {
  unsigned char buf[16];
  if (inet_pton(wantV6 ? AF_INET6 : AF_INET, text.c_str(), buf) != 1) {
    fail(place, std::string("not an IPv") + (wantV6 ? "6" : "4") + " address: \"" + text + "\"");
  }
}

// Each bad entry is reported with its own index, for example
// "inbounds[1].route_exclude_address[1]".
std::vector<Prefix> prefixes(Obj& o, const char* key) {
  std::vector<Prefix> out;
  auto texts = o.list(key);
  for (size_t i = 0; i < texts.size(); i++) {
    auto p = parsePrefix(texts[i]);
    if (!p) fail(item(o.at(key), i), "not an address with prefix length: \"" + texts[i] + "\"");
    out.push_back(*p);
  }
  return out;
}

LogOptions parseLog(const json& j) {
  Obj o(j, "log");
  LogOptions l;
  // Checked only when present so the default level from LogOptions stays when the key is absent.
  if (o.has("level")) {
    l.level = o.str("level");
    oneOf(o.at("level"), l.level, {"trace", "debug", "info", "warn", "error", "fatal", "panic"});
  }
  l.timestamp = o.boolean("timestamp");
  l.disabled = o.boolean("disabled");
  o.finish();
  return l;
}

DnsOptions parseDns(const json& j) {
  Obj o(j, "dns");
  DnsOptions d;
  if (const json* servers = o.array("servers")) {
    for (size_t i = 0; i < servers->size(); i++) {
      // Each server is its own Obj so its unknown keys are reported under dns.servers[i].
      Obj s((*servers)[i], item("dns.servers", i));
      DnsServer srv;
      srv.type = s.str("type", true);
      oneOf(s.at("type"), srv.type, {"local", "udp"});
      srv.tag = s.str("tag", true);
      // server and server_port are read only for udp, so giving them to a local server fails
      // finish() as unknown keys.
      if (srv.type == "udp") {
        srv.server = s.str("server", true);
        unsigned char buf[16];
        if (inet_pton(AF_INET, srv.server.c_str(), buf) != 1 &&
            inet_pton(AF_INET6, srv.server.c_str(), buf) != 1) {
          fail(s.at("server"), "not an IP address: \"" + srv.server + "\"");
        }
        // Defaults to 53 when absent; 0 and anything above 65535 are out of range, so the cast to
        // uint16_t keeps the value.
        srv.serverPort = uint16_t(s.integer("server_port", 53, 1, 65535));
      }
      srv.detour = s.str("detour");
      s.finish();
      d.servers.push_back(srv);
    }
  }
  if (const json* rules = o.array("rules")) {
    for (size_t i = 0; i < rules->size(); i++) {
      Obj r((*rules)[i], item("dns.rules", i));
      DnsRule rule;
      rule.inbound = r.list("inbound");
      // action defaults to "route" from DnsRule, so the oneOf check below also passes when the key
      // is absent.
      if (r.has("action")) rule.action = r.str("action");
      oneOf(r.at("action"), rule.action, {"route", "reject"});
      // server is required only for route rules; for reject it stays optional.
      rule.server = r.str("server", rule.action == "route");
      if (r.has("strategy")) {
        rule.strategy = r.str("strategy");
        oneOf(r.at("strategy"), rule.strategy,
              {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"});
      }
      r.finish();
      d.rules.push_back(rule);
    }
  }
  d.final = o.str("final");
  o.finish();
  return d;
}

Inbound parseInbound(const json& j, const std::string& place) {
  Obj o(j, place);
  Inbound in;
  in.type = o.str("type", true);
  oneOf(o.at("type"), in.type, {"tun", "direct"});
  in.tag = o.str("tag", true);
  // listen and listen_port are read only for direct inbounds and the tun fields only for tun, so a
  // field of the other kind is an unknown key.
  if (in.type == "direct") {
    in.listen = o.str("listen", true);
    unsigned char buf[16];
    if (inet_pton(AF_INET, in.listen.c_str(), buf) != 1 &&
        inet_pton(AF_INET6, in.listen.c_str(), buf) != 1) {
      fail(o.at("listen"), "not an IP address: \"" + in.listen + "\"");
    }
    // A default of 0 lies outside 1..65535 and is only returned when the key is absent, so the
    // next line turns 0 into "missing".
    in.listenPort = uint16_t(o.integer("listen_port", 0, 1, 65535));
    if (in.listenPort == 0) fail(o.at("listen_port"), "missing");
  } else {
    in.interfaceName = o.str("interface_name", true);
    // Rejects names of 16 or more characters and any containing a slash, whitespace or colon, as
    // well as "." and "..".
    if (in.interfaceName.empty() || in.interfaceName.size() >= 16 ||
        in.interfaceName.find_first_of("/ \t\n:") != std::string::npos || in.interfaceName == "." ||
        in.interfaceName == "..") {
      fail(o.at("interface_name"), "not a valid interface name: \"" + in.interfaceName + "\"");
    }
    in.address = prefixes(o, "address");
    if (in.address.empty()) fail(o.at("address"), "missing");
    for (size_t i = 0; i < in.address.size(); i++) {
      // The stack answers from the next address in the subnet, so one must exist.
      int maxBits = in.address[i].v6 ? 128 : 32;
      // For IPv4 this allows /30 (four addresses) and rejects /31 and /32; for IPv6 the limit is
      // /126.
      if (in.address[i].bits > maxBits - 2) {
        fail(item(o.at("address"), i), "the subnet must hold at least two addresses");
      }
    }
    // Defaults to 9000 when absent; below 1280 or above 65535 is out of range.
    in.mtu = uint32_t(o.integer("mtu", 9000, 1280, 65535));
    in.autoRoute = o.boolean("auto_route");
    in.strictRoute = o.boolean("strict_route");
    if (o.has("dns_mode")) {
      in.dnsMode = o.str("dns_mode");
      // "disabled" is the only value accepted.
      oneOf(o.at("dns_mode"), in.dnsMode, {"disabled"});
    }
    if (o.has("stack")) {
      in.stack = o.str("stack");
      oneOf(o.at("stack"), in.stack, {"system", "mixed"});
    }
    in.routeExcludeAddress = prefixes(o, "route_exclude_address");
  }
  o.finish();
  return in;
}

Outbound parseOutbound(const json& j, const std::string& place) {
  Obj o(j, place);
  Outbound out;
  out.type = o.str("type", true);
  oneOf(o.at("type"), out.type, {"direct", "selector"});
  out.tag = o.str("tag", true);
  if (out.type == "direct") {
    out.bindInterface = o.str("bind_interface");
    out.inet4BindAddress = o.str("inet4_bind_address");
    if (!out.inet4BindAddress.empty()) {
      checkIP(o.at("inet4_bind_address"), out.inet4BindAddress, false);
    }
    out.inet6BindAddress = o.str("inet6_bind_address");
    if (!out.inet6BindAddress.empty()) {
      checkIP(o.at("inet6_bind_address"), out.inet6BindAddress, true);
    }
  } else {
    out.outbounds = o.list("outbounds");
    if (out.outbounds.empty()) fail(o.at("outbounds"), "missing");
    out.defaultTag = o.str("default");
    // interrupt_exist_connections is read only for selectors, so it is an unknown key on a direct
    // outbound.
    out.interruptExistConnections = o.boolean("interrupt_exist_connections");
  }
  o.finish();
  return out;
}

RouteRule parseRouteRule(const json& j, const std::string& place) {
  Obj o(j, place);
  RouteRule r;
  r.inbound = o.list("inbound");
  r.processPath = o.list("process_path");
  r.processPathRegex = o.list("process_path_regex");
  for (size_t i = 0; i < r.processPathRegex.size(); i++) {
    // Compiled only to validate; RE2::Quiet keeps a bad pattern from logging, and its error text
    // goes into the message.
    RE2 re(r.processPathRegex[i], RE2::Quiet);
    if (!re.ok()) fail(item(o.at("process_path_regex"), i), "bad expression: " + re.error());
  }
  r.network = o.list("network");
  for (size_t i = 0; i < r.network.size(); i++) {
    oneOf(item(o.at("network"), i), r.network[i], {"tcp", "udp"});
  }
  r.domainSuffix = o.list("domain_suffix");
  // action defaults to "route", so an absent action still passes oneOf and requires outbound.
  if (o.has("action")) r.action = o.str("action");
  oneOf(o.at("action"), r.action, {"route", "reject", "sniff", "hijack-dns"});
  if (r.action == "route") {
    r.outbound = o.str("outbound", true);
    r.udpConnect = o.boolean("udp_connect");
  }
  // sniffer and timeout are read only for sniff rules; on other actions they are unknown keys.
  if (r.action == "sniff") {
    r.sniffer = o.list("sniffer");
    for (size_t i = 0; i < r.sniffer.size(); i++) {
      oneOf(item(o.at("sniffer"), i), r.sniffer[i], {"http", "tls", "quic"});
    }
    if (o.has("timeout")) {
      auto ms = parseDurationMs(o.str("timeout"));
      // Rejects text parseDurationMs cannot read and zero durations such as "0ms"; a missing
      // timeout keeps the default of 300.
      if (!ms || *ms <= 0) fail(o.at("timeout"), "not a duration");
      r.timeoutMs = *ms;
    }
  }
  o.finish();
  return r;
}

RouteOptions parseRoute(const json& j) {
  Obj o(j, "route");
  RouteOptions r;
  if (const json* rules = o.array("rules")) {
    for (size_t i = 0; i < rules->size(); i++) {
      r.rules.push_back(parseRouteRule((*rules)[i], item("route.rules", i)));
    }
  }
  r.final = o.str("final");
  r.findProcess = o.boolean("find_process");
  r.defaultDomainResolver = o.str("default_domain_resolver");
  o.finish();
  return r;
}

ControllerOptions parseExperimental(const json& j) {
  Obj o(j, "experimental");
  ControllerOptions c;
  if (o.has("clash_api")) {
    // clash_api gets its own Obj, and its keys are checked before the address and secret are.
    Obj api(o.get("clash_api"), "experimental.clash_api");
    c.externalController = api.str("external_controller");
    c.secret = api.str("secret");
    if (api.has("default_mode")) {
      c.defaultMode = api.str("default_mode");
      oneOf(api.at("default_mode"), c.defaultMode, {"rule"});
    }
    api.finish();
    // The address and secret checks run only when a controller address is given; without one, any
    // secret is accepted.
    if (!c.externalController.empty()) {
      // rfind splits at the last colon, so "[::1]:65535" gives host "[::1]" and port "65535"
      // despite the colons inside the address.
      auto colon = c.externalController.rfind(':');
      std::string host = colon == std::string::npos ? "" : c.externalController.substr(0, colon);
      // Strips brackets so "[::1]" becomes "::1" for inet_pton.
      if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      unsigned char buf[16];
      std::string port = colon == std::string::npos ? "" : c.externalController.substr(colon + 1);
      // The length cap of 5 digits keeps stoi from overflowing before the range check; "0" and
      // "70000" fail.
      bool portOK = !port.empty() && port.size() <= 5 &&
                    port.find_first_not_of("0123456789") == std::string::npos &&
                    std::stoi(port) > 0 && std::stoi(port) <= 65535;
      bool v4 = inet_pton(AF_INET, host.c_str(), buf) == 1;
      // Tried only when IPv4 fails, so buf holds the bytes of whichever family matched.
      bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), buf) == 1;
      if ((!v4 && !v6) || !portOK) {
        fail("experimental.clash_api.external_controller",
             "not an IP address and port: \"" + c.externalController + "\"");
      }
      // The controller switches apps between the tunnel and the normal connection and names
      // every process with a flow: it answers this machine only.
      static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (v4 ? buf[0] != 127 : std::memcmp(buf, loop6, 16) != 0) {
        fail("experimental.clash_api.external_controller",
             "not a loopback address: \"" + c.externalController + "\"");
      }
      // The secret is the controller's only lock; a short or guessable one is no lock.
      bool hex = c.secret.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
      // An empty secret fails here too, since the size must be exactly 64.
      if (c.secret.size() != 64 || !hex) {
        fail("experimental.clash_api.secret", "not 64 hexadecimal characters");
      }
    }
  }
  o.finish();
  return c;
}

// Every name one part of the document gives another must exist, so nothing fails later at
// the first flow that happens to need it.
void crossCheck(const Document& d) {
  // Each kind has its own set, so an outbound and an inbound may share a tag; only duplicates
  // within a kind are errors.
  std::set<std::string> outTags, inTags, dnsTags;
  for (size_t i = 0; i < d.outbounds.size(); i++) {
    if (!outTags.insert(d.outbounds[i].tag).second) {
      fail(item("outbounds", i) + ".tag", "duplicate tag \"" + d.outbounds[i].tag + "\"");
    }
  }
  for (size_t i = 0; i < d.inbounds.size(); i++) {
    if (!inTags.insert(d.inbounds[i].tag).second) {
      fail(item("inbounds", i) + ".tag", "duplicate tag \"" + d.inbounds[i].tag + "\"");
    }
  }
  for (size_t i = 0; i < d.dns.servers.size(); i++) {
    if (!dnsTags.insert(d.dns.servers[i].tag).second) {
      fail(item("dns.servers", i) + ".tag", "duplicate tag \"" + d.dns.servers[i].tag + "\"");
    }
  }
  auto needOut = [&](const std::string& place, const std::string& tag) {
    if (!outTags.count(tag)) fail(place, "unknown outbound \"" + tag + "\"");
  };
  auto needIn = [&](const std::string& place, const std::vector<std::string>& tags) {
    for (size_t i = 0; i < tags.size(); i++) {
      if (!inTags.count(tags[i])) fail(item(place, i), "unknown inbound \"" + tags[i] + "\"");
    }
  };
  auto needDns = [&](const std::string& place, const std::string& tag) {
    if (!dnsTags.count(tag)) fail(place, "unknown DNS server \"" + tag + "\"");
  };
  for (size_t i = 0; i < d.outbounds.size(); i++) {
    const Outbound& o = d.outbounds[i];
    if (o.type != "selector") continue;
    std::string place = item("outbounds", i);
    for (size_t k = 0; k < o.outbounds.size(); k++) {
      needOut(item(place + ".outbounds", k), o.outbounds[k]);
      // needOut has already failed for an unknown tag, so target is not null here.
      const Outbound* target = d.outbound(o.outbounds[k]);
      // Selectors choosing selectors are rejected, which also rules out a selector reaching
      // itself.
      if (target->type != "direct") {
        fail(item(place + ".outbounds", k), "a selector may only choose direct outbounds");
      }
    }
    // An empty default is allowed; a given one must appear in the selector's own list.
    if (!o.defaultTag.empty()) {
      bool member = false;
      for (const auto& t : o.outbounds) member = member || t == o.defaultTag;
      if (!member) fail(place + ".default", "not one of the selector's outbounds");
    }
  }
  for (size_t i = 0; i < d.dns.servers.size(); i++) {
    if (!d.dns.servers[i].detour.empty()) {
      needOut(item("dns.servers", i) + ".detour", d.dns.servers[i].detour);
    }
  }
  for (size_t i = 0; i < d.dns.rules.size(); i++) {
    needIn(item("dns.rules", i) + ".inbound", d.dns.rules[i].inbound);
    if (!d.dns.rules[i].server.empty()) {
      needDns(item("dns.rules", i) + ".server", d.dns.rules[i].server);
    }
  }
  if (!d.dns.final.empty()) needDns("dns.final", d.dns.final);
  for (size_t i = 0; i < d.route.rules.size(); i++) {
    std::string place = item("route.rules", i);
    needIn(place + ".inbound", d.route.rules[i].inbound);
    // Only route rules carry an outbound; reject, sniff and hijack-dns rules skip the check.
    if (d.route.rules[i].action == "route") needOut(place + ".outbound", d.route.rules[i].outbound);
  }
  if (!d.route.final.empty()) needOut("route.final", d.route.final);
  if (!d.route.defaultDomainResolver.empty()) {
    needDns("route.default_domain_resolver", d.route.defaultDomainResolver);
  }
  // Checked after the tag checks, so with no outbounds a route.final naming one is reported as
  // unknown first.
  if (d.outbounds.empty()) fail("outbounds", "at least one outbound is needed");
  int tuns = 0;
  for (const auto& in : d.inbounds) tuns += in.type == "tun";
  // Counts tun inbounds by adding the bool comparison; two or more fail.
  if (tuns > 1) fail("inbounds", "only one tun inbound is supported");
}

}  // namespace

// Linear search returning the first match, or null when no outbound has the tag; crossCheck keeps
// tags unique.
const Outbound* Document::outbound(std::string_view tag) const {
  for (const auto& o : outbounds) {
    if (o.tag == tag) return &o;
  }
  return nullptr;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  Prefix p;
  p.text = std::string(text);
  std::string addr(text);
  int bits = -1;
  auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    bits = std::stoi(std::string(b));
    addr = std::string(text.substr(0, slash));
  }
  // IPv4 is tried first; inet_pton writes up to 16 bytes into p.addr, which holds 16.
  if (inet_pton(AF_INET, addr.c_str(), p.addr) == 1) {
    p.v6 = false;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr) == 1) {
    p.v6 = true;
  } else {
    return std::nullopt;
  }
  int maxBits = p.v6 ? 128 : 32;
  if (bits < 0) bits = maxBits;
  if (bits > maxBits) return std::nullopt;
  p.bits = bits;
  return p;
}

// Returns the first unit whose suffix matches and whose number part is well formed; "1.5s" gives
// 1.5 × 1000 = 1500.
std::optional<int64_t> parseDurationMs(std::string_view text) {
  // Units the document's durations use; a number may carry a fraction.
  static const std::pair<const char*, double> units[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  for (const auto& [suffix, scale] : units) {
    std::string_view s(suffix);
    // The strict <= leaves at least one character for the number, so front() and back() below
    // always have one; "ms" alone matches no unit.
    if (text.size() <= s.size() || text.substr(text.size() - s.size()) != s) continue;
    std::string_view num = text.substr(0, text.size() - s.size());
    // Only digits and dots, so a sign fails: "-1s" gives nothing.
    if (num.find_first_not_of("0123456789.") != std::string_view::npos) continue;
    // Rejects "1.s", ".5s" and "1.2.3s"; a non-matching unit only moves to the next, so "100ms"
    // that fails as "s" still tried "ms" first.
    if (num.front() == '.' || num.back() == '.' || num.find('.') != num.rfind('.')) continue;
    // Caps the number at 12 characters so the scaled value stays well inside int64_t.
    if (num.size() > 12) return std::nullopt;
    double v = std::stod(std::string(num)) * scale;
    // Rounds to the nearest millisecond: "1.0004s" gives 1000.
    return int64_t(std::llround(v));
  }
  return std::nullopt;
}

// Parsing and checking all run before anything is returned, so a caller gets either a complete
// Document or an error.
Result<Document> parseDocument(std::string_view text) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // Syntax errors carry the JSON library's message and are kept apart from document errors.
    return Error::make(std::string("document is not JSON: ") + e.what());
  }
  try {
    // The top level must be an object, so "[1]" and "null" fail with "expected an object".
    Obj top(j, "");
    Document d;
    if (top.has("log")) d.log = parseLog(top.get("log"));
    if (top.has("dns")) d.dns = parseDns(top.get("dns"));
    if (const json* ins = top.array("inbounds")) {
      for (size_t i = 0; i < ins->size(); i++) {
        d.inbounds.push_back(parseInbound((*ins)[i], item("inbounds", i)));
      }
    }
    if (const json* outs = top.array("outbounds")) {
      for (size_t i = 0; i < outs->size(); i++) {
        d.outbounds.push_back(parseOutbound((*outs)[i], item("outbounds", i)));
      }
    }
    if (top.has("route")) d.route = parseRoute(top.get("route"));
    if (top.has("experimental")) d.controller = parseExperimental(top.get("experimental"));
    // Unknown top-level keys are reported before any cross-reference check runs.
    top.finish();
    // Runs last, on the fully built document, since tags are referenced across sections in any
    // order.
    crossCheck(d);
    return d;
  } catch (const Bad& b) {
    return Error::make("document: " + b.text);
  } catch (const json::exception& e) {
    return Error::make(std::string("document: ") + e.what());
  }
}

}  // namespace kelvor::engine
