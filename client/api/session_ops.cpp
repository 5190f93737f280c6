/*
 * Carries out sign-in, sign-up, sign-out, account fetch and credit-code redemption against the
 * service, and binds them as named operations for the page. A session answer is stored by
 * saveSession, which makes a new device key pair and rebuilds local state from the preferences
 * kept by freshState; sign-out and session expiry rebuild it the same way without a token. State
 * under app.mu is copied out before each network call and the lock is not held during it, so
 * redemption checks afterwards that the token is still the one it used.
 */
#include "client/api/session_ops.h"

#include <chrono>

#include "client/api/account.h"
#include "client/api/client.h"
#include "client/api/keypair.h"
#include "client/core/app.h"
#include "client/core/operations.h"
#include "client/inbox/session.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/disconnect.h"
#include "internal/base/log.h"

namespace kelvor::api {

namespace {

// Checked after trimming, in bytes rather than characters.
constexpr size_t kMaxCreditCodeBytes = 64;
constexpr auto kLogoutLimit = std::chrono::seconds(6);

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  // For "  ab \n", b is 2 and the last non-space is at 3, giving "ab"; an all-space string gives
  // "".
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Sign-in and sign-up answer with a session; one without a token would leave the user
// "signed in" with nothing to sign requests with.
Error storeSessionAnswer(core::App& app, const Json& out) {
  auto s = decodeRecord<session>(out);
  if (!s) return s.error();
  if (s->Token.empty()) return Error::make("The server returned an incomplete session.");
  return saveSession(app, s->Token, s->Username);
}

const char* kChangedWhileRedeeming =
    "Account changed while redeeming the code. Refresh the original account to check its credit.";

}  // namespace

// Keeps only the route choices, extra game paths and app preferences; token, username, keys and
// every other field return to their defaults, with GamesOnly forced on and RoutingVersion set to
// 2.
core::localState freshState(const core::localState& old) {
  core::localState st;
  st.RouteMode = old.connectionMode();
  st.SelectedRoute = old.SelectedRoute;
  st.SelectedDirectRoute = old.SelectedDirectRoute;
  st.SelectedIranOnlyRoute = old.SelectedIranOnlyRoute;
  st.ExtraGamePaths = old.ExtraGamePaths;
  st.AppPreferences = old.AppPreferences;
  st.GamesOnly = true;
  st.RoutingVersion = 2;
  return st;
}

Error saveSession(core::App& app, const std::string& token, const std::string& username) {
  Error err;
  {
    std::lock_guard lk(app.mu);
    // Each new session gets a new device key pair; newKeypair aborts the process if the random
    // source fails.
    keyPair kp = newKeypair();
    core::localState st = freshState(app.st);
    st.Token = token;
    st.Username = username;
    st.PrivateKey = kp.PrivateKey;
    st.PublicKey = kp.PublicKey;
    app.st = std::move(st);
    app.pathResults.clear();
    err = app.saveStateLocked();
  }
  inbox::clearNotificationSession(app);
  return err;
}

Error Login(core::App& app, const std::string& username, const std::string& password) {
  Json body = {{"username", username}, {"password", password}};
  Json out;
  // The empty token string makes an unauthenticated call.
  if (Error err = call(app.ctx(), "POST", "/api/login", "", &body, &out)) return err;
  return storeSessionAnswer(app, out);
}

Error Signup(core::App& app, const std::string& username, const std::string& password,
             const std::string& inviteCode) {
  return SignupWithReferral(app, username, password, inviteCode, "");
}

Error SignupWithReferral(core::App& app, const std::string& username, const std::string& password,
                         const std::string& inviteCode, const std::string& referralCode) {
  // The referral code is trimmed, and one that trims to empty is left out of the body by the
  // encoder.
  Json body = signupRequest{username, password, inviteCode, trimSpace(referralCode)};
  Json out;
  if (Error err = call(app.ctx(), "POST", "/api/signup", "", &body, &out)) return err;
  return storeSessionAnswer(app, out);
}

Error Logout(core::App& app) {
  (void)tunnel::Disconnect(app);
  std::string token;
  Error err;
  {
    std::lock_guard lk(app.mu);
    // Copied before the state is reset, so the service can still be told which session to end.
    token = app.st.Token;
    app.st = freshState(app.st);
    app.pathResults.clear();
    err = app.saveStateLocked();
  }
  inbox::clearNotificationSession(app);
  // Without a stored token there is no session to end at the service.
  if (!token.empty()) {
    // Telling the service is a courtesy: the session is already gone here, whatever it says.
    auto [ctx, cancel] = withTimeout(app.ctx(), kLogoutLimit);
    (void)call(ctx, "POST", "/api/logout", token, nullptr, nullptr);
    // Releases the timeout once the call has returned.
    cancel();
  }
  return err;
}

void sessionExpired(core::App& app) {
  (void)tunnel::stopTunnel(app.services(), {}, app.ctx());
  {
    std::lock_guard lk(app.mu);
    tunnel::disconnectRequestedLocked(app);
    app.st = freshState(app.st);
    app.pathResults.clear();
    // No caller receives an error here, so a failed save is only logged.
    if (Error err = app.saveStateLocked()) logf("save state: %s", err.message().c_str());
  }
  inbox::clearNotificationSession(app);
  // Emitted after the state is saved and the notification session cleared.
  app.emit("loggedout");
}

Result<account> Account(core::App& app) {
  std::string token, tunnelAPI;
  bool up = false;
  {
    std::lock_guard lk(app.mu);
    token = app.st.Token;
    tunnelAPI = app.st.TunnelAPI;
    up = app.tunnelUp;
  }
  auto acct = fetchAccount(app.ctx(), token, up, tunnelAPI);
  if (!acct.ok() && isError(acct.error(), errUnauthorized())) {
    // A rejection of a token that has meanwhile been replaced (a new sign-in while this call
    // was under way) says nothing about the new session.
    if (app.token() == token) sessionExpired(app);
    // The same message is returned whether or not the stored session was cleared.
    return Error::make("Please log in again.");
  }
  return acct;
}

void checkCredit(core::App& app) {
  auto acct = Account(app);
  // A failed fetch or an account that may connect changes nothing; only a refused account
  // disconnects, records its Reason as the last error, and is sent to the page.
  if (!acct.ok() || acct->CanConnect) return;
  (void)tunnel::Disconnect(app);
  {
    std::lock_guard lk(app.mu);
    app.lastErr = acct->Reason;
  }
  app.emit("account", Json(*acct));
}

Result<creditCodeRedemption> RedeemCreditCode(core::App& app, const std::string& rawCode) {
  const std::string code = trimSpace(rawCode);
  if (code.empty()) return Error::make("Enter a credit code.");
  // For example a 65-byte code is refused before any request is made.
  if (code.size() > kMaxCreditCodeBytes) {
    return Error::make("Credit codes must contain at most 64 characters.");
  }
  std::string token, tunnelAPI;
  bool up = false;
  {
    std::lock_guard lk(app.mu);
    token = app.st.Token;
    tunnelAPI = app.st.TunnelAPI;
    up = app.tunnelUp;
  }
  if (token.empty()) return Error::make("Please log in before redeeming a credit code.");

  Json body = {{"code", code}};
  Json out;
  if (Error err = call(app.ctx(), "POST", "/api/credit-codes/redeem", token, &body, &out)) {
    // Unlike Account, an unauthorized answer here leaves the stored session in place.
    if (isError(err, errUnauthorized())) {
      return Error::make("Please log in again to redeem the code.");
    }
    return err;
  }
  auto decoded = decodeRecord<creditCodeRedemption>(out);
  if (!decoded) return decoded.error();
  creditCodeRedemption r = std::move(decoded).value();
  // A usable result must report success with a positive byte count and a positive expiry.
  if (!r.OK || r.Grant.BytesTotal <= 0 || r.Grant.ExpiresAt <= 0) {
    return Error::make(
        "The server returned an incomplete redemption result. Refresh your account before "
        "trying again.");
  }
  // If the session changed during the request, the code was credited to the earlier account, so no
  // refresh is attempted.
  if (app.token() != token) return Error::make(kChangedWhileRedeeming);

  // Any account or refresh error in the service's answer is dropped; only the client's own refresh
  // fills these fields.
  r.Account.reset();
  r.RefreshError.clear();
  // Uses the same token and tunnel settings as the redemption; a failed refresh is reported in
  // RefreshError, not as a failed redemption.
  auto fresh = fetchAccount(app.ctx(), token, up, tunnelAPI);
  // Checked again because the session may also change during the refresh.
  if (app.token() != token) return Error::make(kChangedWhileRedeeming);
  if (!fresh.ok()) {
    r.RefreshError =
        "Code accepted. Could not refresh the current balance; refresh your account to check it.";
  } else {
    r.Account = std::move(fresh).value();
  }
  return r;
}

void bindSessionOperations(core::OperationTable& table) {
  using core::argString;
  using core::noResult;
  table.bind("Login", [](core::App& app, const Json& a) -> Result<Json> {
    // Arguments are taken by position: 0 is the username, 1 the password.
    return noResult(Login(app, argString(a, 0), argString(a, 1)));
  });
  table.bind("Signup", [](core::App& app, const Json& a) -> Result<Json> {
    return noResult(Signup(app, argString(a, 0), argString(a, 1), argString(a, 2)));
  });
  table.bind("SignupWithReferral", [](core::App& app, const Json& a) -> Result<Json> {
    return noResult(SignupWithReferral(app, argString(a, 0), argString(a, 1), argString(a, 2),
                                       argString(a, 3)));
  });
  table.bind("Logout",
             [](core::App& app, const Json&) -> Result<Json> { return noResult(Logout(app)); });
  table.bind("Account", [](core::App& app, const Json&) -> Result<Json> {
    auto acct = Account(app);
    if (!acct) return acct.error();
    return Json(*acct);
  });
  table.bind("RedeemCreditCode", [](core::App& app, const Json& a) -> Result<Json> {
    auto r = RedeemCreditCode(app, argString(a, 0));
    if (!r) return r.error();
    return Json(*r);
  });
}

}  // namespace kelvor::api
