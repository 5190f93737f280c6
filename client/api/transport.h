// The service's transport on one libcurl handle: the settings that every transfer with the
// service shares, a JSON call as much as a release download. HTTPS only, never a proxy,
// HTTP/1.1 over TLS 1.2 or newer, trust resting on the pinned key alone and checked in every
// handshake, the connect limit and the limit on the whole transfer.
#pragma once

#include <curl/curl.h>

#include <string>

namespace kelvor::api {

// libcurl's process-wide set-up, done once whichever transfer comes first. Safe from any
// thread.
void ensureTransport();

// "sha256//" + the pin, the form libcurl compares the server key's hash with.
std::string pinnedKey(const std::string& pin);

// Applies the shared settings to h. Redirects are not followed; a caller that follows them
// turns that on afterwards (only https is ever followed). url and pinned must stay alive until
// the transfer ends.
void setServiceTransport(CURL* h, const std::string& url, const std::string& pinned, long connectMs,
                         long timeoutMs);

}  // namespace kelvor::api
