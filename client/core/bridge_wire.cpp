/*
 * Builds and checks the text of the bridge protocol: call bodies are parsed into a method and an
 * argument array, results and errors are wrapped as JSON answers, and events are framed for a
 * server-sent stream. The Host, Origin and bearer headers are checked, and the configuration block
 * is placed into the page. Every function is a pure text transform with no shared state.
 */
#include "client/core/bridge_wire.h"

namespace kelvor::core {

// The order of checks decides which error the caller sees; for example {"method":1,"args":{}}
// reports the method first. A missing "args" leaves the default empty array.
Result<BridgeCall> parseBridgeCall(std::string_view body) {
  auto doc = decodeDocument(body);
  if (!doc) return Error::wrap("malformed call: ", doc.error());
  Json& j = *doc;
  if (!j.is_object()) return Error::make("malformed call: the body is not a JSON object");
  BridgeCall call;
  auto method = j.find("method");
  if (method == j.end()) return Error::make("malformed call: no \"method\"");
  if (!method->is_string()) return Error::make("malformed call: \"method\" is not a string");
  call.method = method->get<std::string>();
  auto args = j.find("args");
  if (args != j.end()) {
    if (!args->is_array()) return Error::make("malformed call: \"args\" is not an array");
    call.args = std::move(*args);
  }
  return call;
}

std::string callResultBody(const Json& result) {
  Json body = Json::object();
  body["result"] = result;
  return marshal(body);
}

std::string callErrorBody(std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  return marshal(body);
}

bool validEventName(std::string_view name) {
  return !name.empty() && name.find_first_of("\r\n") == std::string_view::npos;
}

std::string eventFrame(std::string_view name, const std::string* payloadJSON) {
  std::string out;
  out.reserve(name.size() + (payloadJSON ? payloadJSON->size() : 0) + 24);
  out.append("event: ").append(name).append("\n");
  if (!payloadJSON) {
    out.append("data: []\n\n");
    return out;
  }
  // Wrapping the payload in brackets makes the data a one-element array. Lines are split at CR, LF
  // or CR LF so no raw line break reaches the frame: payload "1\r\n2" gives "event: x\ndata:
  // [1\ndata: 2]\n\n".
  std::string data = "[" + *payloadJSON + "]";
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find_first_of("\r\n", start);
    if (end == std::string::npos) end = data.size();
    out.append("data: ").append(data, start, end - start).append("\n");
    if (end == data.size()) break;
    // A CR LF pair is one line break.
    start = end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1);
  }
  out.append("\n");
  return out;
}

std::string bridgeOrigin(std::string_view host, int port) {
  return "http://" + std::string(host) + ":" + std::to_string(port);
}

Error checkRequestOrigin(std::optional<std::string_view> hostHeader,
                         std::optional<std::string_view> originHeader, std::string_view host,
                         int port) {
  // Host is compared as text, so "localhost:<port>" or the address without a port is refused even
  // though it reaches the same socket.
  std::string own = std::string(host) + ":" + std::to_string(port);
  if (!hostHeader) return Error::make("request without a Host header");
  if (*hostHeader != own) return Error::make("request for another host");
  if (originHeader && *originHeader != bridgeOrigin(host, port)) {
    return Error::make("request from another origin");
  }
  return {};
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // The size test uses <=, so "Bearer " with nothing after it gives nullopt rather than an empty
  // secret.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  if (authorization.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  return authorization.substr(kScheme.size());
}

std::string injectBridgeConfig(std::string_view html, const Json& config) {
  std::string block = "<script id=\"kelvor-bridge\" type=\"application/json\">" +
                      marshal(config, JsonEscape::kHTMLSafe) + "</script>";
  std::string out(html);
  size_t at = out.find(kBridgeMarker);
  // Only the first marker is replaced; without one the block goes before </head>, and without that
  // at position 0.
  if (at != std::string::npos) return out.replace(at, kBridgeMarker.size(), block);
  at = out.find("</head>");
  if (at == std::string::npos) at = 0;
  return out.insert(at, block);
}

}  // namespace kelvor::core
