// The service client: JSON requests to a base address plus a path, an optional bearer token,
// a JSON answer or an error. One shared transport serves the whole process (connections kept
// for reuse, never a proxy, TLS 1.2 or newer, trust resting on the pinned public-key hash of
// servers()). Safe to call from any number of threads at once.
//
// Errors: the unreachable error (transport failure, pin mismatch, client time-out, no healthy
// endpoint) and the unauthorized error (401 while a token was sent) are process-wide values
// recognised by identity with isError; the caller's context error when it ended first;
// otherwise an error whose text is the service's own "error" text or "Server error (%d).".
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace kelvor::api {

// "Can't reach the Kelvor server. Check your internet connection and try again."
const Error& errUnreachable();
// "unauthorized"
const Error& errUnauthorized();

// The pooled call: finds a healthy endpoint, starting at the shared index, and sends one
// request there. body == nullptr sends no body; out == nullptr ignores the answer. On 200 the
// decoded JSON is stored in *out.
Error call(const Context& ctx, std::string_view method, std::string_view path,
           std::string_view token, const Json* body, Json* out);

// One request to the given base address (no health check, no failover).
Error callAt(const Context& ctx, std::string_view base, std::string_view method,
             std::string_view path, std::string_view token, const Json* body, Json* out);

// Time limits of the transport. Tests shorten them; the program keeps the defaults.
struct clientLimits {
  std::chrono::milliseconds request{20000};  // whole request: connect, send, answer, body
  std::chrono::milliseconds connect{10000};  // TCP connect plus TLS handshake
  std::chrono::milliseconds health{3000};    // the health check before a pooled request
  std::chrono::seconds idle{60};             // an idle connection is kept this long
  // The largest answer body of any call but the release manifest (which has its own 32 KiB):
  // far above the largest record the service sends (a plan, the inbox), so only a broken or
  // hostile answer meets it. "Service response is too large." when it is passed.
  size_t maxAnswer = 4 << 20;
};
clientLimits limits();
void setLimitsForTest(const clientLimits& l);

// Drops every kept connection (tests that restart a server on the same port).
void closeIdleConnections();

}  // namespace kelvor::api
