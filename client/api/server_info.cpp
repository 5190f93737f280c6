/*
 * Holds the process-wide service address record. initServerInfo parses the built-in JSON text, or
 * outside release builds a file named by an environment variable, installs it in a heap record
 * that is never freed, and resets the shared endpoint index. servers and endpoints read that
 * record, and parseServerInfo and encodeServerInfo convert it to and from JSON text.
 */
#include "client/api/server_info.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"

namespace kelvor::api {

extern const char kBuiltinServerJSON[];

namespace {

serverInfo& record() {
  static serverInfo* r = new serverInfo();  // lives for the whole process
  return *r;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "server.json: %s\n", msg.c_str());
  std::abort();
}

}  // namespace

Result<serverInfo> parseServerInfo(std::string_view text) {
  auto doc = decodeDocument(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error::make("server record is not a JSON object");
  serverInfo info;
  try {
    getIfPresent(*doc, "api", info.API);
    getIfPresent(*doc, "apis", info.APIs);
    getIfPresent(*doc, "pin", info.Pin);
    getIfPresent(*doc, "relay", info.Relay);
  } catch (const Json::exception& e) {
    return Error::make(e.what());
  }
  // Without a primary address every call would go to a bare path; refuse such a record here
  // rather than fail obscurely at the first call.
  if (info.API.empty()) return Error::make("missing \"api\" address");
  return info;
}

std::string encodeServerInfo(const serverInfo& info) {
  Json j;
  j["api"] = info.API;
  // Parsing restores a missing "apis" as an empty list, so leaving it out keeps the round trip
  // exact.
  if (!info.APIs.empty()) j["apis"] = info.APIs;
  j["pin"] = info.Pin;
  j["relay"] = info.Relay;
  return marshal(j);
}

void initServerInfo() {
  std::string text = kBuiltinServerJSON;
#ifndef KELVOR_RELEASE
  // An empty value counts the same as an unset variable.
  if (const char* path = std::getenv("KELVOR_DEV_SERVER_JSON"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(std::string("cannot read ") + path);
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
#endif
  auto info = parseServerInfo(text);
  if (!info) die(info.error().message());
  record() = std::move(info).value();
  // Reset so the first call after installing a record starts at the primary address.
  endpointIndex().store(0);
}

const serverInfo& servers() {
  return record();
}

std::vector<std::string> endpoints() {
  const serverInfo& s = servers();
  std::vector<std::string> list;
  list.reserve(1 + s.APIs.size());
  list.push_back(s.API);
  // The primary address always comes first: with API "a" and APIs ["b","c"] the list is a, b, c.
  list.insert(list.end(), s.APIs.begin(), s.APIs.end());
  return list;
}

std::atomic<uint32_t>& endpointIndex() {
  // A function-local static is initialized once, even with concurrent first calls.
  static std::atomic<uint32_t> index{0};
  return index;
}

void setServersForTest(const serverInfo& info) {
  record() = info;
  endpointIndex().store(0);
}

}  // namespace kelvor::api
