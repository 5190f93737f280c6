// The wire format of the loopback bridge between the page and the application object: the
// body of a call, the frame of a server-sent event, the request checks that keep other origins
// out, and the configuration block the served page carries. Pure functions over text, so they
// can be tested and fuzzed without a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace kelvor::core {

// One call from the page: {"method": "Login", "args": ["user", "pass"]}.
struct BridgeCall {
  std::string method;
  Json args = Json::array();
};

// Parses the body of POST /bridge/call. The body must be one JSON object whose "method" is a
// string and whose "args", when present, is an array (a missing "args" means no arguments).
// Anything else is an error whose text says what is wrong; the caller answers 400 with it.
Result<BridgeCall> parseBridgeCall(std::string_view body);

// The answers of a call: {"result": value} or {"error": "text"}.
std::string callResultBody(const Json& result);
std::string callErrorBody(std::string_view text);

// One server-sent event: "event: <name>" and "data: <payload as a one-element JSON array, or
// [] without a payload>", ended by an empty line. A browser drops events whose data is empty,
// so an event without a payload still carries "[]". A payload that spans lines is written as
// several data lines, which the receiver joins with line feeds (still the same JSON).
std::string eventFrame(std::string_view name, const std::string* payloadJSON);

// True when an event name can stand in an "event:" line (no line breaks, not empty).
bool validEventName(std::string_view name);

// The origin the page is served from: "http://127.0.0.1:<port>".
std::string bridgeOrigin(std::string_view host, int port);

// Checks the Host and Origin headers of a request to the bridge: Host must name exactly the
// bridge's own address and port, and an Origin, when the request has one, must be the bridge's
// own origin. This is what keeps a page of another site (or a rebound DNS name) from reading
// the page or calling operations. Returns an empty Error when the request may proceed.
Error checkRequestOrigin(std::optional<std::string_view> hostHeader,
                         std::optional<std::string_view> originHeader, std::string_view host,
                         int port);

// The bearer secret of an "Authorization: Bearer <secret>" header, or nullopt.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Places the bridge's configuration block (a JSON script element the bridge script reads) in
// the page: at the marker "<!--kelvor-bridge-->" when the page has one, else just before
// "</head>", else at the very start. The JSON is written HTML-safe, so no text inside it can
// end the script element.
std::string injectBridgeConfig(std::string_view html, const Json& config);

inline constexpr std::string_view kBridgeMarker = "<!--kelvor-bridge-->";

}  // namespace kelvor::core
