// The engine document: the whole configuration the engine runs from, parsed in one go from its
// JSON text. Parsing either yields a complete, cross-checked document or a clear error naming
// the place of the first unknown key, wrong type or bad value; the engine never starts from a
// document it only half understood.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace kelvor::engine {

struct LogOptions {
  std::string level = "info";  // trace, debug, info, warn, error, fatal, panic
  bool timestamp = false;
  bool disabled = false;
};

struct DnsServer {
  std::string type;  // "local" (the system's resolver) or "udp"
  std::string tag;
  std::string server;  // "udp": the upstream's IP address
  uint16_t serverPort = 53;
  std::string detour;  // outbound tag the queries leave through; empty: the default
};

struct DnsRule {
  std::vector<std::string> inbound;
  std::string action = "route";
  std::string server;
  std::string strategy;  // "", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
};

struct DnsOptions {
  std::vector<DnsServer> servers;
  std::vector<DnsRule> rules;
  std::string final;  // server tag; empty: the first server
};

// An address with its prefix length, kept as text and as parsed bytes.
struct Prefix {
  bool v6 = false;
  uint8_t addr[16] = {};
  int bits = 0;
  std::string text;
};

struct Inbound {
  std::string type;  // "tun" or "direct"
  std::string tag;
  // "direct"
  std::string listen;
  uint16_t listenPort = 0;
  // "tun"
  std::string interfaceName;
  std::vector<Prefix> address;
  uint32_t mtu = 9000;
  bool autoRoute = false;
  bool strictRoute = false;
  std::string dnsMode;
  std::string stack = "mixed";
  std::vector<Prefix> routeExcludeAddress;
};

struct Outbound {
  std::string type;  // "direct" or "selector"
  std::string tag;
  // "direct"
  std::string bindInterface;
  std::string inet4BindAddress;
  std::string inet6BindAddress;
  // "selector"
  std::vector<std::string> outbounds;
  std::string defaultTag;
  bool interruptExistConnections = false;
};

struct RouteRule {
  std::vector<std::string> inbound;
  std::vector<std::string> processPath;
  std::vector<std::string> processPathRegex;
  std::vector<std::string> network;  // "tcp", "udp"
  std::vector<std::string> domainSuffix;
  std::string action = "route";  // route, reject, sniff, hijack-dns
  std::string outbound;
  bool udpConnect = false;
  std::vector<std::string> sniffer;  // http, tls, quic
  int64_t timeoutMs = 300;
};

struct RouteOptions {
  std::vector<RouteRule> rules;
  std::string final;
  bool findProcess = false;
  std::string defaultDomainResolver;
};

struct ControllerOptions {
  std::string externalController;  // host:port, empty: no controller
  std::string secret;
  std::string defaultMode;
};

struct Document {
  LogOptions log;
  DnsOptions dns;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  RouteOptions route;
  ControllerOptions controller;

  const Outbound* outbound(std::string_view tag) const;
};

// Parses and checks the whole document. Errors read like
// "inbounds[1].mtu: expected a number" or "route.rules[3].outbound: unknown outbound \"x\"".
Result<Document> parseDocument(std::string_view text);

// Parses "10.0.0.1/30", "fd00::1/126" or a bare address (full length).
std::optional<Prefix> parsePrefix(std::string_view text);

// Parses a duration such as "100ms", "1.5s" or "2m" into milliseconds.
std::optional<int64_t> parseDurationMs(std::string_view text);

}  // namespace kelvor::engine
