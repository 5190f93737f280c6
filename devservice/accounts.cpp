// Sessions and accounts: health, sign-in, sign-up, sign-out, the account record and credit
// codes. The logic lives in World; these handlers only unpack requests.
#include "devservice/service.h"
#include "internal/base/clock.h"

namespace kelvor::dev {

namespace {

int64_t now() {
  return unixSeconds(systemClock().now());
}

const answer kMalformed = failure(400, "Malformed request.");

// A JSON object body, or nothing.
const Json* object(const request& r) {
  return r.body.ok() && r.body->is_object() ? &*r.body : nullptr;
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void registerAccountHandlers(Service& svc) {
  World& w = svc.world();
  svc.handle("GET", "/api/health", [](const request&) { return answer{200, Json{{"ok", true}}}; });
  svc.handle("POST", "/api/login", [&w](const request& r) {
    const Json* j = object(r);
    if (!j) return kMalformed;
    return w.login(text(*j, "username"), text(*j, "password"));
  });
  svc.handle("POST", "/api/signup", [&w](const request& r) {
    const Json* j = object(r);
    if (!j) return kMalformed;
    auto req = api::decodeRecord<api::signupRequest>(*j);
    if (!req) return kMalformed;
    return w.signup(*req, now());
  });
  svc.handle("POST", "/api/logout", [&w](const request& r) { return w.logout(r.token); });
  svc.handle("GET", "/api/me", [&w](const request& r) { return w.me(r.token, now()); });
  svc.handle("POST", "/api/credit-codes/redeem", [&w](const request& r) {
    const Json* j = object(r);
    if (!j) return kMalformed;
    return w.redeem(r.token, text(*j, "code"), now());
  });
}

}  // namespace kelvor::dev
