/*
 * Keeps per-user service messages in memory and in one JSON file, and serves them through API and
 * administration handlers. load reads the file once at startup, and a missing file means an empty
 * inbox. Each change (add, markRead, withdraw) rewrites the whole file through saveLocked while
 * mu_ is held. add and withdraw look users up by lower-cased name, while list and markRead use the
 * request's user unchanged. Withdrawn messages stay stored with a flag but are hidden from list
 * and cannot be marked read. Each successful markRead also appends a record to reads_.
 */
#include "devservice/notifications.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "devservice/service.h"
#include "internal/base/clock.h"

namespace kelvor::dev {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Json toJson(const serviceMessage& m) {
  return Json{{"id", m.id},
              {"title", m.title},
              {"body", m.body},
              {"severity", m.severity},
              {"created_at", m.createdAt},
              {"expires_at", m.expiresAt},
              {"read", m.read}};
}

// Missing fields take defaults, and severity defaults to "info". A field of the wrong type makes
// value throw Json::exception, which load and add catch.
serviceMessage messageFromJson(const Json& j) {
  serviceMessage m;
  m.id = j.value("id", int64_t{0});
  m.title = j.value("title", std::string());
  m.body = j.value("body", std::string());
  m.severity = j.value("severity", std::string("info"));
  m.createdAt = j.value("created_at", int64_t{0});
  m.expiresAt = j.value("expires_at", int64_t{0});
  m.read = j.value("read", false);
  m.withdrawn = j.value("withdrawn", false);
  return m;
}

const answer kUnauthorized = failure(401, "Please log in again.");
const answer kNotFound = failure(404, "Notification not found.");

int64_t now() {
  return unixSeconds(systemClock().now());
}

}  // namespace

Notifications::Notifications(std::string path) : path_(std::move(path)) {}

Error Notifications::load() {
  std::ifstream in(path_, std::ios::binary);
  // A file that cannot be opened counts as a first run with no messages, not as an error.
  if (!in) return Error();
  std::ostringstream s;
  s << in.rdbuf();
  auto doc = decodeDocument(s.str());
  if (!doc || !doc->is_object())
    return Error::format("notifications: cannot read %s", path_.c_str());
  std::lock_guard lk(mu_);
  try {
    nextID_ = doc->value("next_id", int64_t{1});
    const Json users = doc->value("users", Json::object());
    for (const auto& [user, list] : users.items()) {
      for (const auto& m : list) users_[user].push_back(messageFromJson(m));
    }
    reads_ = doc->value("reads", Json::array());
  } catch (const Json::exception& e) {
    return Error::format("notifications: %s", e.what());
  }
  return Error();
}

// Adds the withdrawn flag, which toJson leaves out, so only the saved file and the admin dump show
// it. The caller must hold mu_.
Json Notifications::usersLocked() const {
  Json users = Json::object();
  for (const auto& [user, list] : users_) {
    Json a = Json::array();
    for (const auto& m : list) {
      Json j = toJson(m);
      j["withdrawn"] = m.withdrawn;
      a.push_back(std::move(j));
    }
    users[user] = std::move(a);
  }
  return users;
}

Error Notifications::saveLocked() {
  Json doc = {{"next_id", nextID_}, {"users", usersLocked()}, {"reads", reads_}};
  return writeFileAtomic(path_, marshal(doc));
}

answer Notifications::list(const std::string& user, int64_t now) {
  if (user.empty()) return kUnauthorized;
  std::lock_guard lk(mu_);
  std::vector<const serviceMessage*> shown;
  // users_[user] creates an empty list for a user not seen before.
  for (const auto& m : users_[user]) {
    if (m.withdrawn) continue;
    // expiresAt 0 means the message never expires. Otherwise it is listed while now is less than
    // expiresAt plus kListAfterExpiry.
    if (m.expiresAt != 0 && m.expiresAt + kListAfterExpiry <= now) continue;
    shown.push_back(&m);
  }
  // Newest first. Messages created in the same second go in descending id order.
  std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) {
    return a->createdAt != b->createdAt ? a->createdAt > b->createdAt : a->id > b->id;
  });
  Json out = Json::array();
  for (const auto* m : shown) out.push_back(toJson(*m));
  return answer{200, out};
}

answer Notifications::markRead(const std::string& user, int64_t id, int64_t now) {
  if (user.empty()) return kUnauthorized;
  std::lock_guard lk(mu_);
  for (auto& m : users_[user]) {
    // Only the first live message with that id is marked. A withdrawn or unknown id gives 404.
    // Marking an already-read message appends another read record.
    if (m.id != id || m.withdrawn) continue;
    m.read = true;
    reads_.push_back(Json{{"username", user}, {"id", id}, {"at", now}});
    if (Error e = saveLocked()) return failure(500, e.message());
    return answer{200, Json{{"ok", true}}};
  }
  return kNotFound;
}

answer Notifications::add(const Json& doc, int64_t now) {
  const std::string user = lower(doc.value("username", std::string()));
  if (user.empty()) return failure(400, "username required");
  serviceMessage m;
  try {
    m = messageFromJson(doc);
    if (!doc.contains("created_at")) m.createdAt = now;
    // expires_in is counted in seconds from now and replaces any expires_at: with now 1000 and
    // expires_in 3600, expiresAt is 4600.
    if (doc.contains("expires_in")) m.expiresAt = now + doc.at("expires_in").get<int64_t>();
  } catch (const Json::exception& e) {
    return failure(400, e.what());
  }
  std::lock_guard lk(mu_);
  // An id of 0 takes nextID_. An explicit id pushes nextID_ past it: with nextID_ at 5, adding id
  // 10 makes it 11. An id equal to the int64 maximum leaves nextID_ at that value instead of
  // overflowing.
  if (m.id == 0) m.id = nextID_;
  nextID_ = std::max(nextID_, m.id < std::numeric_limits<int64_t>::max() ? m.id + 1 : m.id);
  users_[user].push_back(m);
  if (Error e = saveLocked()) return failure(500, e.message());
  return answer{200, Json{{"id", m.id}}};
}

answer Notifications::withdraw(const Json& doc) {
  const std::string user = lower(doc.value("username", std::string()));
  const int64_t id = doc.value("id", int64_t{0});
  std::lock_guard lk(mu_);
  // Flags every message of the user with that id. An unknown user or id still answers ok and saves
  // the file.
  for (auto& m : users_[user]) {
    if (m.id == id) m.withdrawn = true;
  }
  if (Error e = saveLocked()) return failure(500, e.message());
  return answer{200, Json{{"ok", true}}};
}

Json Notifications::dump() {
  std::lock_guard lk(mu_);
  return Json{{"users", usersLocked()}, {"reads", reads_}};
}

void registerNotificationHandlers(Service& svc, Notifications& inbox) {
  svc.handle("GET", "/api/notifications",
             [&inbox](const request& r) { return inbox.list(r.user, now()); });
  svc.handle("POST", R"(/api/notifications/(-?\d+)/read)", [&inbox](const request& r) {
    const std::string text = r.http.matches[1].str();
    int64_t id = 0;
    // The path pattern allows a minus sign. from_chars rejects values outside int64 and trailing
    // text, and both give the 404.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return kNotFound;
    return inbox.markRead(r.user, id, now());
  });
  svc.handleAdmin("POST", "/admin/notifications",
                  [&inbox](const Json& j) { return inbox.add(j, now()); });
  svc.handleAdmin("POST", "/admin/notifications/withdraw",
                  [&inbox](const Json& j) { return inbox.withdraw(j); });
  svc.handleAdmin("GET", "/admin/notifications", [&inbox](const Json&) {
    return answer{200, inbox.dump()};
  });
}

}  // namespace kelvor::dev
