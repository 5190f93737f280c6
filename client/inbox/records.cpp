/*
 * Converts inbox messages, their list, page ids and the per-user cache between records and JSON,
 * checking each field's type so that one malformed part fails the whole conversion. Numbers go
 * through wholeNumber and text ids through decimalID, so both routes refuse anything outside 64
 * signed bits. encodeCache measures every message before assembling the text, which lets it drop
 * the oldest ones to meet its byte limit.
 */
#include "client/inbox/records.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>

namespace kelvor::inbox {

namespace {

// A whole JSON number within 64 signed bits. The JSON library would quietly truncate a
// fraction or wrap a large unsigned value; an id must never turn into another message's id.
Result<int64_t> wholeNumber(const Json& v, const char* key) {
  // Non-negative integers are checked as unsigned first, because 9223372036854775808 fits uint64_t
  // but is one past INT64_MAX and would become a negative id if cast.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::format("notification: %s out of range", key);
    }
    return static_cast<int64_t>(u);
  }
  // Negative integers arrive here; a fraction or any non-number falls through to the error.
  if (v.is_number_integer()) return v.get<int64_t>();
  return Error::format("notification: %s is not a whole number", key);
}

Result<int64_t> decimalID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes a leading minus but no plus or spaces; "12x" stops at the x and fails the end
  // check, and "99999999999999999999" gives result_out_of_range.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Error::make("notification: malformed id");
  }
  return v;
}

Error readNumber(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  // A missing or null key leaves the field at its default, so {"id": 8} yields a message with
  // empty texts and zero times.
  if (it == j.end() || it->is_null()) return Error();
  auto v = wholeNumber(*it, key);
  if (!v) return v.error();
  out = *v;
  return Error();
}

Error readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error::format("notification: %s is not text", key);
  out = it->get<std::string>();
  return Error();
}

Json idSetJson(const idSet& s) {
  Json j = Json::object();
  for (const auto& [id, v] : s) j[std::to_string(id)] = v;
  return j;
}

Result<idSet> idSetFromJson(const Json& j, const char* key) {
  idSet s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Error::format("notification cache: %s is not an object", key);
  for (const auto& [k, v] : j.items()) {
    auto id = decimalID(k);
    if (!id) return id.error();
    if (!v.is_boolean()) return Error::format("notification cache: %s holds a non-boolean", key);
    // Ids mapped to false are dropped, so a decoded set only ever holds true entries.
    if (v.get<bool>()) s[*id] = true;
  }
  return s;
}

}  // namespace

Json toJson(const userNotification& n) {
  return Json{{"id", n.ID},
              {"title", n.Title},
              {"body", n.Body},
              {"severity", n.Severity},
              {"created_at", n.CreatedAt},
              {"expires_at", n.ExpiresAt},
              {"read", n.Read}};
}

Json toPageJson(const userNotification& n) {
  Json j = toJson(n);
  j["id"] = std::to_string(n.ID);
  return j;
}

Json toPageJson(const std::vector<userNotification>& list) {
  Json a = Json::array();
  for (const auto& n : list) a.push_back(toPageJson(n));
  return a;
}

Result<userNotification> notificationFromJson(const Json& j) {
  if (!j.is_object()) return Error::make("notification: not an object");
  userNotification n;
  if (Error e = readNumber(j, "id", n.ID)) return e;
  if (Error e = readText(j, "title", n.Title)) return e;
  if (Error e = readText(j, "body", n.Body)) return e;
  if (Error e = readText(j, "severity", n.Severity)) return e;
  if (Error e = readNumber(j, "created_at", n.CreatedAt)) return e;
  if (Error e = readNumber(j, "expires_at", n.ExpiresAt)) return e;
  if (auto it = j.find("read"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::make("notification: read is not a boolean");
    n.Read = it->get<bool>();
  }
  return n;
}

Result<std::vector<userNotification>> notificationListFromJson(const Json& j) {
  std::vector<userNotification> list;
  // A null answer is an empty list; the first bad item fails the whole answer, so no partial list
  // is returned.
  if (j.is_null()) return list;
  if (!j.is_array()) return Error::make("notifications: answer is not a list");
  list.reserve(j.size());
  for (const auto& item : j) {
    auto n = notificationFromJson(item);
    if (!n) return n.error();
    list.push_back(std::move(n).value());
  }
  return list;
}

Result<int64_t> notificationIDFromJson(const Json& j) {
  if (j.is_string()) return decimalID(j.get_ref<const std::string&>());
  return wholeNumber(j, "id");
}

std::string encodeCache(const notificationCache& c, size_t maxBytes) {
  Json doc = {
      {"items", Json::array()}, {"seen", idSetJson(c.Seen)}, {"pending", idSetJson(c.Pending)}};
  std::vector<std::string> items;
  items.reserve(c.Items.size());
  for (const auto& n : c.Items) items.push_back(marshal(toJson(n)));
  // base is the document with an empty items array; each message is counted with one extra byte
  // for a comma, which overcounts by one and keeps the estimate at or above the real length.
  const size_t base = marshal(doc).size();
  size_t total = base;
  for (const auto& s : items) total += s.size() + 1;
  std::vector<bool> keep(items.size(), true);
  if (total > maxBytes) {
    // Newest first, and as many as fit; the rest are fetched again while the service lists them.
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const auto& x = c.Items[a];
      const auto& y = c.Items[b];
      return x.CreatedAt != y.CreatedAt ? x.CreatedAt > y.CreatedAt : x.ID > y.ID;
    });
    std::fill(keep.begin(), keep.end(), false);
    total = base;
    for (size_t i : order) {
      // continue rather than break, so an older but shorter message may still fit after a longer
      // one was skipped. Example: base 100, three messages of 40 bytes, maxBytes 190: 141 and 182
      // fit, the third would reach 223 and is left out. When the maps alone pass maxBytes, no
      // message is kept.
      if (total + items[i].size() + 1 > maxBytes) continue;
      total += items[i].size() + 1;
      keep[i] = true;
    }
  }
  // The array is written by hand from the pieces measured above, so the limit holds exactly.
  std::string arr = "[";
  // Kept messages are written in their original order, not the newest-first order used to choose
  // them.
  for (size_t i = 0; i < items.size(); ++i) {
    if (!keep[i]) continue;
    if (arr.size() > 1) arr += ',';
    arr += items[i];
  }
  arr += ']';
  std::string text = marshal(doc);
  const std::string empty = "\"items\":[]";
  // The seen and pending objects hold only decimal keys and booleans, so the pattern can only
  // match the items key.
  text.replace(text.find(empty), empty.size(), "\"items\":" + arr);
  return text;
}

Result<notificationCache> decodeCache(std::string_view text) {
  auto doc = decodeDocument(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error::make("notification cache: not an object");
  notificationCache c;
  if (auto it = doc->find("items"); it != doc->end()) {
    auto list = notificationListFromJson(*it);
    if (!list) return list.error();
    c.Items = std::move(list).value();
  }
  // value() gives null for a missing key, which idSetFromJson reads as an empty set.
  auto seen = idSetFromJson(doc->value("seen", Json()), "seen");
  if (!seen) return seen.error();
  auto pending = idSetFromJson(doc->value("pending", Json()), "pending");
  if (!pending) return pending.error();
  c.Seen = std::move(seen).value();
  c.Pending = std::move(pending).value();
  return c;
}

}  // namespace kelvor::inbox
