// Sessions and the account over the application object: sign-in, sign-up, sign-out, the
// account record, credit codes, the periodic credit check and the end of a session the
// service rejected. Every session change replaces the local state with a fresh one that keeps
// only the user's preferences, drops the route test results and empties the inbox.
//
// All of these take App::mu only around state changes, never across a service call, and send
// events with it released.
#pragma once

#include <string>

#include "client/api/records.h"
#include "client/core/state.h"

namespace kelvor::core {
class App;
class OperationTable;
}  // namespace kelvor::core

namespace kelvor::api {

// The state after a session change: the mode (normalised), the three selected routes, the
// extra game folders and the app choices of old; everything else at its default.
core::localState freshState(const core::localState& old);

Error Login(core::App& app, const std::string& username, const std::string& password);
Error Signup(core::App& app, const std::string& username, const std::string& password,
             const std::string& inviteCode);
Error SignupWithReferral(core::App& app, const std::string& username, const std::string& password,
                         const std::string& inviteCode, const std::string& referralCode);
Error Logout(core::App& app);
Result<account> Account(core::App& app);
Result<creditCodeRedemption> RedeemCreditCode(core::App& app, const std::string& code);

// Stores a new session with a new device key pair. Returns the save error; the session is in
// memory even then.
Error saveSession(core::App& app, const std::string& token, const std::string& username);
// The service rejected the token: stop the tunnel, forget the session, send "loggedout".
void sessionExpired(core::App& app);
// The monitor's periodic check: disconnects and sends "account" when the service says the
// account may not connect.
void checkCredit(core::App& app);

// Binds Login, Signup, SignupWithReferral, Logout, Account and RedeemCreditCode.
void bindSessionOperations(core::OperationTable& table);

}  // namespace kelvor::api
