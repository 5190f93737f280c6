/*
 * Keeps accounts, sessions, invite, referral and credit codes in memory under one mutex, and
 * persists the whole state as one JSON file. Public methods take the lock and call the ...Locked
 * helpers, which assume it is held. Each change ends in saveLocked, which rewrites the file
 * through writeFileAtomic. Users are keyed by lowercased name and sessions by the SHA-256 hex of
 * the token; load restores a saved state.
 */
#include "devservice/world.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"

namespace kelvor::dev {

namespace {

constexpr int64_t kDay = 24 * 3600;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Accepts 3 to 32 characters, each an ASCII letter or digit, '.', '-' or '_'.
bool validUsername(const std::string& name) {
  if (name.size() < 3 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

std::string tokenKey(const std::string& token) {
  return sha256Hex(token);
}

Json grantsJson(const std::vector<api::grant>& gs) {
  Json a = Json::array();
  for (const auto& g : gs) a.push_back(g);
  return a;
}

}  // namespace

// Every error answer has the shape {"error": text}, which the client shows as the message.
answer failure(int status, const std::string& text) {
  return answer{status, Json{{"error", text}}};
}

// PBKDF2-HMAC-SHA256 with a 32-byte output, returned as 44 Base64 characters, or as an empty
// string if OpenSSL fails.
std::string hashPassword(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out,
                        out) != 1) {
    return "";
  }
  return base64Encode(out, sizeof out);
}

// The temporary file sits in the target's directory so rename replaces the target in one step; a
// path without a slash uses ".". The data is fsynced before the rename. On any failure the
// temporary file is removed and the target is untouched.
Error writeFileAtomic(const std::string& path, const std::string& data) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
  std::string tmp = dir + "/.devservice-" + hexEncode(randomBytes(6)) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::make("create " + tmp);
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error::make("write " + path);
  }
  return Error();
}

World::World(std::string statePath, int hashIterations)
    : path_(std::move(statePath)), iterations_(hashIterations) {}

// A missing file means a fresh world. Bad JSON, or any of users, sessions, invites, referrals and
// credit_codes missing, is an error. open_signup, disabled, created and the usage counters are
// optional. Entries are merged into the current maps.
Error World::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Error();  // a fresh world
  std::ostringstream s;
  s << in.rdbuf();
  auto doc = decodeDocument(s.str());
  if (!doc) return Error::wrap("read " + path_ + ": ", doc.error());
  std::lock_guard lk(mu_);
  try {
    const Json& d = *doc;
    openSignup_ = d.value("open_signup", false);
    for (auto& [key, u] : d.at("users").items()) {
      userRecord r;
      r.username = u.at("username");
      r.salt = u.at("salt");
      r.hash = u.at("hash");
      r.iterations = u.at("iterations");
      r.disabled = u.value("disabled", false);
      r.created = u.value("created", int64_t{0});
      r.used30d = u.value("used_30d", int64_t{0});
      r.usedTotal = u.value("used_total", int64_t{0});
      for (const Json& g : u.at("grants")) r.grants.push_back(g.get<api::grant>());
      for (const Json& c : u.at("redeemed")) r.redeemed.insert(c.get<std::string>());
      users_[key] = std::move(r);
    }
    for (auto& [k, v] : d.at("sessions").items()) sessions_[k] = v.get<std::string>();
    for (auto& [k, v] : d.at("invites").items()) invites_[k] = v.get<int>();
    for (auto& [k, v] : d.at("referrals").items()) {
      referrals_[k] = referralCode{v.at("bytes"), v.at("valid_days")};
    }
    for (auto& [k, v] : d.at("credit_codes").items()) {
      creditCode c{v.at("bytes"), v.at("valid_days"), v.at("expires_at"), v.at("uses"), {}};
      for (const Json& u : v.at("redeemed_by")) c.redeemedBy.insert(u.get<std::string>());
      credits_[k] = std::move(c);
    }
  } catch (const Json::exception& e) {
    return Error::make("read " + path_ + ": " + e.what());
  }
  return Error();
}

Error World::saveLocked() {
  Json users = Json::object();
  for (const auto& [key, u] : users_) {
    // The std::set members serialize as JSON arrays, which load reads back into sets.
    users[key] = Json{{"username", u.username},
                      {"salt", u.salt},
                      {"hash", u.hash},
                      {"iterations", u.iterations},
                      {"disabled", u.disabled},
                      {"created", u.created},
                      {"used_30d", u.used30d},
                      {"used_total", u.usedTotal},
                      {"grants", grantsJson(u.grants)},
                      {"redeemed", u.redeemed}};
  }
  Json credits = Json::object();
  for (const auto& [k, c] : credits_) {
    credits[k] = Json{{"bytes", c.bytes},
                      {"valid_days", c.validDays},
                      {"expires_at", c.expiresAt},
                      {"uses", c.uses},
                      {"redeemed_by", c.redeemedBy}};
  }
  Json referrals = Json::object();
  for (const auto& [k, r] : referrals_) {
    referrals[k] = Json{{"bytes", r.bytes}, {"valid_days", r.validDays}};
  }
  Json doc = {{"open_signup", openSignup_}, {"users", users},         {"sessions", sessions_},
              {"invites", invites_},        {"referrals", referrals}, {"credit_codes", credits}};
  return writeFileAtomic(path_, marshalIndent(doc));
}

// Invite uses default to -1, which signup never decrements, so such an invite is unlimited. Credit
// codes default to one use and to expires_at 0, which never expires. Codes already present are
// overwritten. If an entry throws, earlier entries stay in memory but seed returns before saving.
Error World::applySeedLocked(const Json& d) {
  try {
    if (d.contains("open_signup")) openSignup_ = d.at("open_signup").get<bool>();
    for (const Json& i : d.value("invites", Json::array())) {
      invites_[i.at("code").get<std::string>()] = i.value("uses", -1);
    }
    for (const Json& r : d.value("referrals", Json::array())) {
      referrals_[r.at("code").get<std::string>()] =
          referralCode{r.at("bytes").get<int64_t>(), r.value("valid_days", int64_t{30})};
    }
    for (const Json& c : d.value("credit_codes", Json::array())) {
      creditCode cc;
      cc.bytes = c.at("bytes").get<int64_t>();
      cc.validDays = c.value("valid_days", int64_t{30});
      cc.expiresAt = c.value("expires_at", int64_t{0});
      cc.uses = c.value("uses", 1);
      credits_[c.at("code").get<std::string>()] = std::move(cc);
    }
  } catch (const Json::exception& e) {
    return Error::make(std::string("seed: ") + e.what());
  }
  return Error();
}

Error World::seed(const Json& doc) {
  std::lock_guard lk(mu_);
  if (Error e = applySeedLocked(doc)) return e;
  return saveLocked();
}

userRecord* World::findLocked(const std::string& username) {
  // Lookups lower the name, so "Ana" and "ana" are the same account.
  auto it = users_.find(lower(username));
  return it == users_.end() ? nullptr : &it->second;
}

std::string World::newSessionLocked(const std::string& key) {
  // 32 random bytes give a 64-character hex token.
  std::string token = hexEncode(randomBytes(32));
  // Only the token's hash is kept: the state file alone cannot be used to sign in.
  sessions_[tokenKey(token)] = key;
  return token;
}

std::string World::userOf(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(tokenKey(token));
  return it == sessions_.end() ? "" : it->second;
}

// Checks run in order: format (400), invite unless signup is open (403), name taken (409), then
// referral (400). The invite is spent only after all pass. For example, an invite with 2 uses
// admits two signups and refuses the third, because 0 is not ok.
answer World::signup(const api::signupRequest& req, int64_t now) {
  if (!validUsername(req.Username)) {
    return failure(400, "Usernames must be 3 to 32 letters, digits, dots, dashes or underscores.");
  }
  if (req.Password.size() < 8 || req.Password.size() > 128) {
    return failure(400, "Passwords must be 8 to 128 characters.");
  }
  std::lock_guard lk(mu_);
  auto invite = invites_.find(req.InviteCode);
  bool inviteOk = invite != invites_.end() && invite->second != 0;
  if (!openSignup_ && !inviteOk) return failure(403, "A valid invite code is required.");
  if (findLocked(req.Username)) return failure(409, "That username is taken.");
  const referralCode* referral = nullptr;
  if (!req.ReferralCode.empty()) {
    auto it = referrals_.find(req.ReferralCode);
    if (it == referrals_.end()) return failure(400, "Unknown referral code.");
    referral = &it->second;
  }
  // With open signup, a valid invite given anyway is still decremented.
  if (inviteOk && invite->second > 0) --invite->second;

  userRecord u;
  u.username = req.Username;
  Bytes salt = randomBytes(16);
  u.salt = base64Encode(salt);
  u.iterations = iterations_;
  // The salt is hashed as raw bytes but stored as Base64, which login decodes again.
  u.hash = hashPassword(req.Password, std::string(salt.begin(), salt.end()), iterations_);
  u.created = now;
  // Grants expire at now plus days times 86400 seconds. A referral adds a second grant next to the
  // welcome grant.
  u.grants.push_back(api::grant{kWelcomeBytes, 0, now + kWelcomeDays * kDay});
  if (referral)
    u.grants.push_back(api::grant{referral->bytes, 0, now + referral->validDays * kDay});
  // The name is stored as typed for display, while the map key and the session owner use its
  // lowercase form.
  const std::string key = lower(req.Username);
  users_[key] = std::move(u);
  std::string token = newSessionLocked(key);
  if (Error e = saveLocked()) return failure(500, e.message());
  return answer{200, Json{{"token", token}, {"username", req.Username}}};
}

answer World::login(const std::string& username, const std::string& password) {
  if (username.empty() || password.empty()) {
    return failure(400, "Enter a username and password.");
  }
  std::lock_guard lk(mu_);
  userRecord* u = findLocked(username);
  Bytes salt;
  if (u) salt = base64Decode(u->salt).valueOr(Bytes{});
  // An unknown name costs a hash too, so the answer time does not tell names apart.
  std::string hash = hashPassword(password, std::string(salt.begin(), salt.end()),
                                  u ? u->iterations : iterations_);
  if (!u || !constantTimeEqual(hash, u->hash)) {
    return failure(401, "Wrong username or password.");
  }
  // The answer returns the stored spelling of the name, not the one typed at login.
  std::string token = newSessionLocked(lower(username));
  if (Error e = saveLocked()) return failure(500, e.message());
  return answer{200, Json{{"token", token}, {"username", u->username}}};
}

answer World::logout(const std::string& token) {
  std::lock_guard lk(mu_);
  if (sessions_.erase(tokenKey(token)) == 0) return failure(401, "Please log in again.");
  if (Error e = saveLocked()) return failure(500, e.message());
  return answer{200, Json{{"ok", true}}};
}

// Grants expired at now are skipped. Remaining clamps each grant's overuse at 0: live grants of
// 100 with 30 used and 50 with 70 used give a Total of 150 and a Remaining of 70. NextExpiry 0
// means no live grant. A disabled account's reason takes precedence over an empty balance.
api::account World::accountLocked(const userRecord& u, int64_t now) const {
  api::account a;
  a.Username = u.username;
  a.Disabled = u.disabled;
  a.Used30d = u.used30d;
  a.UsedTotal = u.usedTotal;
  a.Grants = u.grants;
  a.ServerTime = now;
  for (const auto& g : u.grants) {
    if (g.ExpiresAt <= now) continue;
    a.Balance.Total += g.BytesTotal;
    a.Balance.Remaining += std::max<int64_t>(0, g.BytesTotal - g.BytesUsed);
    if (a.Balance.NextExpiry == 0 || g.ExpiresAt < a.Balance.NextExpiry) {
      a.Balance.NextExpiry = g.ExpiresAt;
    }
    a.Balance.LastExpiry = std::max(a.Balance.LastExpiry, g.ExpiresAt);
  }
  if (u.disabled) {
    a.Reason = "This account is disabled.";
  } else if (a.Balance.Remaining <= 0) {
    a.Reason = "Your data credit is used up or has expired. Redeem a credit code to add more.";
  }
  a.CanConnect = a.Reason.empty();
  return a;
}

answer World::me(const std::string& token, int64_t now) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(tokenKey(token));
  if (it == sessions_.end()) return failure(401, "Please log in again.");
  return answer{200, Json(accountLocked(users_.at(it->second), now))};
}

// A repeat redemption is checked before expiry and use limits, so it always answers 200 with
// already_redeemed true and a freshly computed grant that is not added. uses of 0 or less means
// unlimited, and expiresAt 0 never expires.
answer World::redeem(const std::string& token, const std::string& code, int64_t now) {
  std::lock_guard lk(mu_);
  auto s = sessions_.find(tokenKey(token));
  if (s == sessions_.end()) return failure(401, "Please log in again.");
  if (code.empty()) return failure(400, "Enter a credit code.");
  userRecord& u = users_.at(s->second);
  auto it = credits_.find(code);
  if (it == credits_.end()) return failure(404, "Unknown credit code.");
  creditCode& c = it->second;
  api::grant g{c.bytes, 0, now + c.validDays * kDay};
  if (u.redeemed.count(code)) {
    return answer{200, Json{{"ok", true}, {"already_redeemed", true}, {"grant", g}}};
  }
  if (c.expiresAt != 0 && c.expiresAt <= now) return failure(410, "This credit code has expired.");
  if (c.uses > 0 && static_cast<int>(c.redeemedBy.size()) >= c.uses) {
    return failure(409, "This credit code has already been used.");
  }
  c.redeemedBy.insert(s->second);
  u.redeemed.insert(code);
  u.grants.push_back(g);
  if (Error e = saveLocked()) return failure(500, e.message());
  return answer{200, Json{{"ok", true}, {"already_redeemed", false}, {"grant", g}}};
}

// A listed grants array replaces all grants. A field of the wrong type throws and returns an
// error, leaving earlier fields changed in memory but not saved.
Error World::updateAccount(const Json& patch) {
  std::lock_guard lk(mu_);
  try {
    userRecord* u = findLocked(patch.at("username").get<std::string>());
    if (!u) return Error::make("no such user");
    if (patch.contains("disabled")) u->disabled = patch["disabled"].get<bool>();
    if (patch.contains("used_30d")) u->used30d = patch["used_30d"].get<int64_t>();
    if (patch.contains("used_total")) u->usedTotal = patch["used_total"].get<int64_t>();
    if (patch.contains("grants")) {
      u->grants.clear();
      for (const Json& g : patch["grants"]) u->grants.push_back(g.get<api::grant>());
    }
  } catch (const Json::exception& e) {
    return Error::make(e.what());
  }
  return saveLocked();
}

void World::revokeSessions(const std::string& username) {
  std::lock_guard lk(mu_);
  const std::string key = lower(username);
  // Every session whose owner key equals the lowered name is removed, and a failed save is
  // ignored.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second == key; });
  (void)saveLocked();
}

// Accounts are computed at time 0, so any grant with a positive expiry counts as live. Sessions
// appear only as a count.
Json World::dump() {
  std::lock_guard lk(mu_);
  Json users = Json::array();
  for (const auto& [key, u] : users_) users.push_back(Json(accountLocked(u, 0)));
  return Json{{"users", users}, {"sessions", sessions_.size()}};
}

}  // namespace kelvor::dev
