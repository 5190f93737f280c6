// The service's session and account records, as the service sends them and as the page
// receives them. Each record has to_json/from_json beside it; decodeRecord turns the JSON
// library's exceptions into an error value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace kelvor::api {

// Answer to sign-in and sign-up.
struct session {
  std::string Token;     // "token"
  std::string Username;  // "username"
};

// Request body of sign-up.
struct signupRequest {
  std::string Username;      // "username"
  std::string Password;      // "password"
  std::string InviteCode;    // "code"
  std::string ReferralCode;  // "referral_code", left out when empty
};

struct balance {
  int64_t Remaining = 0;   // "remaining": bytes left
  int64_t Total = 0;       // "total": bytes granted
  int64_t NextExpiry = 0;  // "next_expiry": Unix seconds of the earliest grant expiry
  int64_t LastExpiry = 0;  // "last_expiry": Unix seconds of the latest grant expiry
};

struct grant {
  int64_t BytesTotal = 0;  // "bytes_total"
  int64_t BytesUsed = 0;   // "bytes_used"
  int64_t ExpiresAt = 0;   // "expires_at": Unix seconds
};

// Answer to GET "/api/me".
struct account {
  std::string Username;       // "username"
  bool Disabled = false;      // "disabled"
  balance Balance;            // "balance"
  int64_t Used30d = 0;        // "used_30d"
  int64_t UsedTotal = 0;      // "used_total"
  std::vector<grant> Grants;  // "grants"
  bool CanConnect = false;    // "can_connect"
  std::string Reason;         // "reason": why not, as a sentence for the user
  int64_t ServerTime = 0;     // "server_time": the service's clock, Unix seconds
};

// Answer to the redeem request, completed by the client and returned to the page.
struct creditCodeRedemption {
  bool OK = false;                 // "ok"
  bool AlreadyRedeemed = false;    // "already_redeemed"
  grant Grant;                     // "grant"
  std::optional<account> Account;  // "account", left out when none
  std::string RefreshError;        // "refresh_error", left out when empty
};

void to_json(Json& j, const session& v);
void from_json(const Json& j, session& v);
void to_json(Json& j, const signupRequest& v);
void from_json(const Json& j, signupRequest& v);
void to_json(Json& j, const balance& v);
void from_json(const Json& j, balance& v);
void to_json(Json& j, const grant& v);
void from_json(const Json& j, grant& v);
void to_json(Json& j, const account& v);
void from_json(const Json& j, account& v);
void to_json(Json& j, const creditCodeRedemption& v);
void from_json(const Json& j, creditCodeRedemption& v);

// Decodes a record from a JSON value: missing keys keep their zero value, unknown keys are
// ignored, a value of the wrong type is an error.
template <typename T>
Result<T> decodeRecord(const Json& j) {
  try {
    if (!j.is_object()) return Error::make("json: cannot decode a non-object into a record");
    T v{};
    from_json(j, v);
    return v;
  } catch (const Json::exception& e) {
    return Error::make(e.what());
  }
}

}  // namespace kelvor::api
