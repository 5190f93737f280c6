// The substitute service's accounts: users with hashed passwords and data grants, sessions,
// invite, referral and credit codes. The whole world is kept in one JSON state file, written
// atomically after every change, so a restarted service keeps its accounts. Thread-safe: every
// method takes the world's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/api/records.h"
#include "internal/base/json.h"

namespace kelvor::dev {

// An answer of the service: a status and a JSON body.
struct answer {
  int status = 200;
  Json body;
};
answer failure(int status, const std::string& text);

struct userRecord {
  std::string username;  // as the user spelled it at sign-up
  std::string salt;      // Base64
  std::string hash;      // Base64 PBKDF2-HMAC-SHA256
  int iterations = 0;
  bool disabled = false;
  int64_t created = 0;
  int64_t used30d = 0;
  int64_t usedTotal = 0;
  std::vector<api::grant> grants;
  std::set<std::string> redeemed;  // credit codes this user redeemed
};

struct creditCode {
  int64_t bytes = 0;
  int64_t validDays = 30;  // the grant runs this long from the redemption
  int64_t expiresAt = 0;   // the code itself can be redeemed until then (0: forever)
  int uses = 1;            // how many accounts may redeem it (0: any number)
  std::set<std::string> redeemedBy;
};

struct referralCode {
  int64_t bytes = 0;
  int64_t validDays = 30;
};

class World {
 public:
  // Loads the state file when it exists; otherwise starts empty (seed() fills it).
  World(std::string statePath, int hashIterations);
  Error load();
  // Applies a seed document ({"invites", "referrals", "credit_codes", "users",
  // "open_signup"}) and saves.
  Error seed(const Json& doc);

  // The service's API; each returns the answer to send.
  answer signup(const api::signupRequest& req, int64_t now);
  answer login(const std::string& username, const std::string& password);
  answer logout(const std::string& token);
  answer me(const std::string& token, int64_t now);
  answer redeem(const std::string& token, const std::string& code, int64_t now);

  // The user name of a live session token, or empty.
  std::string userOf(const std::string& token);

  // Administration for tests.
  Error updateAccount(const Json& patch);
  void revokeSessions(const std::string& username);
  Json dump();

  static constexpr int64_t kWelcomeBytes = 100LL * 1000 * 1000;
  static constexpr int64_t kWelcomeDays = 30;

 private:
  Error saveLocked();
  std::string newSessionLocked(const std::string& key);
  userRecord* findLocked(const std::string& username);
  api::account accountLocked(const userRecord& u, int64_t now) const;
  Error applySeedLocked(const Json& doc);

  const std::string path_;
  const int iterations_;
  std::mutex mu_;
  bool openSignup_ = false;                        // guarded by mu_
  std::map<std::string, userRecord> users_;        // guarded by mu_; key: lower-case name
  std::map<std::string, std::string> sessions_;    // guarded by mu_; SHA-256 of token -> key
  std::map<std::string, int> invites_;             // guarded by mu_; code -> uses left (-1 any)
  std::map<std::string, referralCode> referrals_;  // guarded by mu_
  std::map<std::string, creditCode> credits_;      // guarded by mu_
};

// PBKDF2-HMAC-SHA256 of the password with the salt; Base64 of 32 bytes.
std::string hashPassword(const std::string& password, const std::string& salt, int iterations);

// Writes data to path through a temporary file in the same folder (flushed, mode 0600), then
// renames it over the target.
Error writeFileAtomic(const std::string& path, const std::string& data);

}  // namespace kelvor::dev
