/*
 * Converts the service's session, sign-up, balance, grant, account and redemption records to and
 * from JSON. Encoders build each object with its keys in a fixed order and add optional keys only
 * when set. Decoders read scalar keys through getIfPresent and nested records through getRecord or
 * an explicit check, so a null nested value is treated like a missing key. decodeRecord in the
 * header runs these decoders on a value-initialized record and turns the JSON library's exceptions
 * into errors.
 */
#include "client/api/records.h"

namespace kelvor::api {

namespace {

// The service may send null for a missing object; like a missing key it keeps the zero value.
template <typename T>
void getRecord(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing key and an explicit null both return early, leaving out as it was; "balance":null
  // therefore leaves a fresh Balance at zeros.
  if (it == j.end() || it->is_null()) return;
  // The unqualified call picks the from_json overload for T declared in this namespace.
  from_json(*it, out);
}

}  // namespace

void to_json(Json& j, const session& v) {
  j = Json{{"token", v.Token}, {"username", v.Username}};
}

void from_json(const Json& j, session& v) {
  getIfPresent(j, "token", v.Token);
  getIfPresent(j, "username", v.Username);
}

void to_json(Json& j, const signupRequest& v) {
  j = Json{{"username", v.Username}, {"password", v.Password}, {"code", v.InviteCode}};
  // Added after the fixed keys, so when present referral_code is the last key in the text.
  setIfNotEmpty(j, "referral_code", v.ReferralCode);
}

void from_json(const Json& j, signupRequest& v) {
  getIfPresent(j, "username", v.Username);
  getIfPresent(j, "password", v.Password);
  getIfPresent(j, "code", v.InviteCode);
  getIfPresent(j, "referral_code", v.ReferralCode);
}

void to_json(Json& j, const balance& v) {
  j = Json{{"remaining", v.Remaining},
           {"total", v.Total},
           {"next_expiry", v.NextExpiry},
           {"last_expiry", v.LastExpiry}};
}

void from_json(const Json& j, balance& v) {
  getIfPresent(j, "remaining", v.Remaining);
  getIfPresent(j, "total", v.Total);
  getIfPresent(j, "next_expiry", v.NextExpiry);
  getIfPresent(j, "last_expiry", v.LastExpiry);
}

void to_json(Json& j, const grant& v) {
  j = Json{{"bytes_total", v.BytesTotal}, {"bytes_used", v.BytesUsed}, {"expires_at", v.ExpiresAt}};
}

void from_json(const Json& j, grant& v) {
  getIfPresent(j, "bytes_total", v.BytesTotal);
  getIfPresent(j, "bytes_used", v.BytesUsed);
  getIfPresent(j, "expires_at", v.ExpiresAt);
}

void to_json(Json& j, const account& v) {
  // Starting from an empty array means no grants still encode as [] rather than null.
  Json grants = Json::array();
  for (const grant& g : v.Grants) grants.push_back(g);
  j = Json{
      {"username", v.Username},      {"disabled", v.Disabled},    {"balance", v.Balance},
      {"used_30d", v.Used30d},       {"used_total", v.UsedTotal}, {"grants", std::move(grants)},
      {"can_connect", v.CanConnect}, {"reason", v.Reason},        {"server_time", v.ServerTime}};
}

void from_json(const Json& j, account& v) {
  getIfPresent(j, "username", v.Username);
  getIfPresent(j, "disabled", v.Disabled);
  getRecord(j, "balance", v.Balance);
  getIfPresent(j, "used_30d", v.Used30d);
  getIfPresent(j, "used_total", v.UsedTotal);
  // Cleared first so decoding into an account that already holds grants does not append to them.
  v.Grants.clear();
  if (auto it = j.find("grants"); it != j.end() && !it->is_null()) {
    // Without this check an object would be iterated value by value; throwing the library's own
    // type_error lets decodeRecord catch it like any other decoding error, so {"grants":{}} fails.
    if (!it->is_array()) throw Json::type_error::create(302, "\"grants\" is not an array", &*it);
    for (const Json& g : *it) {
      grant x;
      from_json(g, x);
      v.Grants.push_back(x);
    }
  }
  getIfPresent(j, "can_connect", v.CanConnect);
  getIfPresent(j, "reason", v.Reason);
  getIfPresent(j, "server_time", v.ServerTime);
}

void to_json(Json& j, const creditCodeRedemption& v) {
  j = Json{{"ok", v.OK}, {"already_redeemed", v.AlreadyRedeemed}, {"grant", v.Grant}};
  // The account key appears only when the optional holds a value.
  if (v.Account) j["account"] = *v.Account;
  setIfNotEmpty(j, "refresh_error", v.RefreshError);
}

void from_json(const Json& j, creditCodeRedemption& v) {
  getIfPresent(j, "ok", v.OK);
  getIfPresent(j, "already_redeemed", v.AlreadyRedeemed);
  getRecord(j, "grant", v.Grant);
  // Account is set only for a present, non-null value; otherwise it keeps its prior state, which
  // is empty in a fresh record.
  if (auto it = j.find("account"); it != j.end() && !it->is_null()) {
    account a;
    from_json(*it, a);
    v.Account = std::move(a);
  }
  getIfPresent(j, "refresh_error", v.RefreshError);
}

}  // namespace kelvor::api
