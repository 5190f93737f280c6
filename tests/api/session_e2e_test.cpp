// Sign-up, sign-in, sign-out, session expiry and credit codes as the page drives them: calls
// through the bridge's HTTP interface, events from its event stream, the devservice program
// behind the pinned TLS client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "client/api/client.h"
#include "client/api/server_info.h"
#include "client/api/session_ops.h"
#include "client/core/app.h"
#include "client/core/bridge.h"
#include "client/core/operations.h"
#include "client/core/testenv.h"
#include "devservice/harness.h"
#include "internal/base/encoding.h"
#include "platform/fake/protect.h"
#include "platform/protect.h"

namespace kelvor {
namespace {

using namespace std::chrono_literals;

// The longest credit code the client accepts. CreditCodeLimits builds its 65-character and padded
// cases from it, and the plain 64-character redemption is expected to succeed.
const std::string kCode64(64, 'C');

// The world every test starts from.
const char* kWorld = R"({
  "invites": [{"code": "INV"}],
  "referrals": [{"code": "REF", "bytes": 1000000000, "valid_days": 30}],
  "credit_codes": [{"code": "GIFT", "bytes": 2000000000, "valid_days": 30, "uses": 0},
                   {"code": "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC",
                    "bytes": 5, "uses": 0}]
})";

using FlakyProtection = platform::fake::RefusingProtection;

// Reads the bridge's event stream on a thread of its own.
class EventReader {
 public:
  // A background thread streams GET /bridge/events with the bridge secret in the query; the 60 s
  // read timeout keeps the stream open between events. Each chunk is appended to buf_ and cut into
  // frames at blank lines. A frame's "event: " and "data: " lines become one entry, "name
  // payload", or just "name" when there is no data: "event: account\ndata: {...}\n\n" becomes
  // "account {...}". Frames without an event line are dropped.
  EventReader(int port, const std::string& secret) {
    thread_ = std::thread([this, port, secret] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(60, 0);
      cli.Get("/bridge/events?secret=" + secret, [this](const char* data, size_t n) {
        std::lock_guard lk(mu_);
        buf_.append(data, n);
        // A frame can straddle two chunks, so only complete frames are cut off. The rest stays in
        // buf_ until a later chunk finishes it.
        for (size_t end; (end = buf_.find("\n\n")) != std::string::npos;) {
          std::string frame = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          std::string name, payload;
          for (size_t pos = 0; pos < frame.size();) {
            size_t nl = frame.find('\n', pos);
            // For a last line with no newline, npos as the length takes the rest of the frame.
            std::string line = frame.substr(pos, nl == std::string::npos ? nl : nl - pos);
            if (line.rfind("event: ", 0) == 0) name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) payload = line.substr(6);
            if (nl == std::string::npos) break;
            pos = nl + 1;
          }
          if (!name.empty()) events_.push_back(name + (payload.empty() ? "" : " " + payload));
        }
        // Wakes waitFor after every chunk, even one that completed no frame, so that it rechecks
        // the list.
        cv_.notify_all();
        // Returning false ends the Get. The thread therefore leaves only at the first chunk after
        // stop_ is set, or when the read fails or times out.
        return !stop_;
      });
    });
  }
  // Setting stop_ does not interrupt a blocked read, so join waits for the next chunk or for the
  // stream to end. TearDown stops the bridge before it destroys the reader.
  ~EventReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until an event whose text starts with prefix arrived; returns it.
  std::optional<std::string> waitFor(const std::string& prefix) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    // Each wakeup rescans every stored event and keeps the last match, so with several matches the
    // newest is returned. After 10 s with no match it answers none. Events are never consumed
    // here, so one that arrived before the call still counts; callers use take() first to rule
    // that out.
    cv_.wait_for(lk, 10s, [&] {
      for (auto& e : events_) {
        if (e.rfind(prefix, 0) == 0) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  // Hands back everything received so far and empties the list, so a later waitFor sees only newer
  // events.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;                  // guarded by mu_
  std::vector<std::string> events_;  // guarded by mu_
};

// Each test gets a fresh devservice process seeded with kWorld, an App holding known preferences,
// its bridge over the session operations, and a reader of the bridge's event stream.
class SessionE2E : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    dev::DevServiceProcess::options opt;
    opt.world = kWorld;
    auto svc = dev::DevServiceProcess::start(root.string(), opt);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(svc).value();
    // The program's own way to the service: the developer server record.
    ::setenv("KELVOR_DEV_SERVER_JSON", svc_->serverJSONPath().c_str(), 1);
    api::initServerInfo();
    ::unsetenv("KELVOR_DEV_SERVER_JSON");

    // The user key lives under the temporary root with a fixed identity. The refusing wrapper lets
    // a test make protection fail by setting dp_->fail.
    dp_ = std::make_unique<FlakyProtection>(platform::newKeyFileProtection(
        platform::ProtectScope::kUser, (root / "keys/user.key").string(), "uid:1"));
    // These preferences must survive sign-in, sign-out and session expiry; the tests compare them
    // afterwards.
    core::localState st;
    st.RouteMode = "direct";
    st.SelectedRoute = "ir-teh>de-fra";
    st.SelectedDirectRoute = "direct>nl-ams";
    st.ExtraGamePaths = {"/games/extra"};
    st.AppPreferences["steam"] = core::appPreference{true, true};
    core::AppConfig cfg;
    cfg.exe = "/opt/Kelvor/Kelvor.exe";
    cfg.state = st;
    cfg.protect = dp_.get();
    app_ = std::make_unique<core::App>(std::move(cfg));
    api::bindSessionOperations(ops_);
    bridge_ = std::make_unique<core::Bridge>(*app_, ops_);
    // start() returns an Error, which is false on success.
    ASSERT_FALSE(bridge_->start());
    app_->startup(bridge_.get());
    events_ = std::make_unique<EventReader>(bridge_->port(), bridge_->secret());
    // Waits up to 5 s (500 × 10 ms) for the reader's stream to reach the bridge, so that events
    // from a test's first call are not missed.
    for (int i = 0; i < 500 && bridge_->streamCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // The bridge stops first, then the reader joins its thread, then the app shuts down. The service
  // and the server list go last.
  void TearDown() override {
    if (bridge_) bridge_->stop();
    events_.reset();
    if (app_) app_->shutdown();
    bridge_.reset();
    app_.reset();
    svc_.reset();
    // Clears the servers initServerInfo set, so no later test reaches this test's service.
    api::setServersForTest({});
    TempRoot::TearDown();
  }

  // A call as the page makes it: the result, or the error text.
  Result<Json> page(const std::string& method, Json args = Json::array()) {
    // Each call opens its own client with the secret as bearer token. An answer with "error"
    // becomes an Error carrying that exact text, so tests compare the messages the page would
    // show.
    httplib::Client cli("127.0.0.1", bridge_->port());
    cli.set_read_timeout(60, 0);
    cli.set_bearer_token_auth(bridge_->secret());
    auto res = cli.Post("/bridge/call", marshal(Json{{"method", method}, {"args", args}}),
                        "application/json");
    // No response at all, for instance a stopped bridge or a read that timed out after 60 s.
    if (!res) return Error::make("bridge unreachable");
    auto j = decodeDocument(res->body);
    if (!j) return j.error();
    if (j->contains("error")) return Error::make((*j)["error"].get<std::string>());
    return (*j)["result"];
  }

  // Every request the service recorded since the last clearRequests whose path matches, in the
  // service's order.
  std::vector<Json> requestsTo(const std::string& path) {
    std::vector<Json> out;
    for (const Json& r : svc_->requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // Reads the saved state from disk through the same protection, not the App's memory.
  core::localState stored() { return core::loadState(*dp_); }

  std::unique_ptr<dev::DevServiceProcess> svc_;
  std::unique_ptr<FlakyProtection> dp_;
  std::unique_ptr<core::App> app_;
  core::OperationTable ops_;
  std::unique_ptr<core::Bridge> bridge_;
  std::unique_ptr<EventReader> events_;
};

// A referral is trimmed before it is sent ("  REF\t" goes out as "REF"), and a blank one is left
// out of the body. A bad invite is still sent; the service refuses it. The totals are 100,000,000
// bytes without a referral and 100,000,000 + 1,000,000,000 = 1,100,000,000 with REF.
TEST_F(SessionE2E, SignupWithInviteAndReferralCode) {
  struct Case {
    const char* name;
    std::string user, invite, referral;
    std::string err;           // "" for success
    std::string referralSent;  // "referral_code" in the request body, "" when left out
    int64_t expectTotal;       // balance total after sign-up
  };
  const std::vector<Case> cases = {
      {"invite and referral", "ana", "INV", "  REF\t", "", "REF", 1'100'000'000},
      {"blank referral is no referral", "bob", "INV", "   ", "", "", 100'000'000},
      {"bad invite", "cid", "NOPE", "", "A valid invite code is required.", "", 0},
      {"unknown referral", "dan", "INV", "NOPE", "Unknown referral code.", "NOPE", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are cleared for each case, so each case must produce exactly one sign-up request.
    ASSERT_FALSE(svc_->clearRequests());
    auto r = page("SignupWithReferral", {c.user, "password-1", c.invite, c.referral});
    auto sent = requestsTo("/api/signup");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"].value("referral_code", ""), c.referralSent);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A successful sign-up answers null. The session shows in the stored username and in the
    // account the page reads.
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(stored().Username, c.user);
    auto acct = page("Account");
    ASSERT_TRUE(acct.ok()) << acct.error().message();
    EXPECT_EQ((*acct)["username"], c.user);
    EXPECT_EQ((*acct)["balance"]["total"], c.expectTotal);
  }
  // Signup is SignupWithReferral without a referral.
  ASSERT_FALSE(svc_->clearRequests());
  ASSERT_TRUE(page("Signup", {"eve", "password-1", "INV"}).ok());
  EXPECT_FALSE(requestsTo("/api/signup")[0]["body"].contains("referral_code"));
}

TEST_F(SessionE2E, SignInMakesNewKeysAndKeepsPreferences) {
  ASSERT_TRUE(page("Signup", {"ana", "password-1", "INV"}).ok());
  const core::localState first = stored();
  {
    // A cached path result for the selected route, which a sign-in is expected to clear.
    std::lock_guard lk(app_->mu);
    app_->pathResults["ir-teh>de-fra"] = routes::pathResult{};
  }
  // Drops earlier events, so waitFor sees only what this login sends.
  events_->take();
  ASSERT_TRUE(page("Login", {"ana", "password-1"}).ok());
  const core::localState second = stored();
  EXPECT_FALSE(second.Token.empty());
  EXPECT_NE(second.Token, first.Token);
  EXPECT_NE(second.PrivateKey, first.PrivateKey);
  EXPECT_NE(second.PublicKey, first.PublicKey);
  // 44 characters is the base64 length of 32 bytes.
  EXPECT_EQ(second.PublicKey.size(), 44u);
  for (const core::localState& st : {first, second}) {
    EXPECT_EQ(st.RouteMode, "direct");
    EXPECT_EQ(st.SelectedRoute, "ir-teh>de-fra");
    EXPECT_EQ(st.SelectedDirectRoute, "direct>nl-ams");
    EXPECT_EQ(st.ExtraGamePaths, std::vector<std::string>{"/games/extra"});
    EXPECT_EQ(st.AppPreferences.at("steam"), (core::appPreference{true, true}));
  }
  {
    std::lock_guard lk(app_->mu);
    EXPECT_TRUE(app_->pathResults.empty());
  }
  EXPECT_TRUE(events_->waitFor("notifications [[]]"));

  // A wrong password: the service's own text, and the session stays.
  auto wrong = page("Login", {"ana", "password-2"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Wrong username or password.");
  EXPECT_EQ(stored().Token, second.Token);

  // A state that cannot be saved: the error is returned, the session is in memory.
  dp_->fail = true;
  auto failed = page("Login", {"ana", "password-1"});
  dp_->fail = false;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "protect state: refused");
  EXPECT_NE(app_->token(), second.Token);
  EXPECT_FALSE(app_->token().empty());
}

TEST_F(SessionE2E, SignOut) {
  // Without a stored token nothing is sent.
  ASSERT_TRUE(page("Logout").ok());
  // Without a token, sign-out only clears local state and sends no request.
  EXPECT_TRUE(requestsTo("/api/logout").empty());

  ASSERT_TRUE(page("Signup", {"ana", "password-1", "INV"}).ok());
  const std::string token = stored().Token;
  ASSERT_TRUE(page("Logout").ok());
  auto sent = requestsTo("/api/logout");
  ASSERT_EQ(sent.size(), 1u);
  // The harness records whether the logout request carried a token.
  EXPECT_TRUE(sent[0]["token"].get<bool>());
  core::localState st = stored();
  EXPECT_EQ(st.Token, "");
  EXPECT_EQ(st.PrivateKey, "");
  EXPECT_EQ(st.SelectedDirectRoute, "direct>nl-ams");
  EXPECT_EQ(st.AppPreferences.count("steam"), 1u);
  // The service ended that session too.
  Json me;
  // The old token, used directly against /api/me, is now refused as unauthorized.
  EXPECT_TRUE(
      api::call(Context(), "GET", "/api/me", token, nullptr, &me).sameAs(api::errUnauthorized()));
}

TEST_F(SessionE2E, SessionExpiryEndsTheSessionEverywhere) {
  ASSERT_TRUE(page("Signup", {"ana", "password-1", "INV"}).ok());
  {
    std::lock_guard lk(app_->mu);
    // Set before the revocation so the test can see the expiry clear it.
    app_->want = true;
  }
  Json revoke = {{"username", "ana"}};
  // Revokes the session on the service side only; the client learns of it at its next call.
  ASSERT_TRUE(svc_->admin("/admin/revoke", &revoke).ok());
  events_->take();
  auto acct = page("Account");
  ASSERT_FALSE(acct.ok());
  // The 401 on Account turns into a sign-in prompt, a loggedout event, and a stored state with no
  // token but with the preferences kept.
  EXPECT_EQ(acct.error().message(), "Please log in again.");
  EXPECT_TRUE(events_->waitFor("loggedout"));
  EXPECT_EQ(stored().Token, "");
  EXPECT_EQ(stored().SelectedDirectRoute, "direct>nl-ams");
  std::lock_guard lk(app_->mu);
  EXPECT_FALSE(app_->want);
}

TEST_F(SessionE2E, CreditCodeLimits) {
  // Refused by the client before any request, because no one is signed in.
  auto noSession = page("RedeemCreditCode", {"GIFT"});
  ASSERT_FALSE(noSession.ok());
  EXPECT_EQ(noSession.error().message(), "Please log in before redeeming a credit code.");

  ASSERT_TRUE(page("Signup", {"ana", "password-1", "INV"}).ok());
  struct Case {
    const char* name;
    std::string code;
    std::string err;  // "" success
    bool sent;
  };
  // The length limit applies after trimming. Codes over 64 characters and blank codes fail without
  // a request; an unknown code is sent and the service refuses it.
  const std::vector<Case> cases = {
      {"64 characters", kCode64, "", true},
      {"65 characters", kCode64 + "C", "Credit codes must contain at most 64 characters.", false},
      {"64 after trimming", "  " + kCode64 + "\n", "", true},
      {"blank", "   ", "Enter a credit code.", false},
      {"unknown", "NOPE", "Unknown credit code.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(svc_->clearRequests());
    auto r = page("RedeemCreditCode", {c.code});
    auto sent = requestsTo("/api/credit-codes/redeem");
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // The sent code is trimmed, so the padded case also sends exactly 64 characters.
      EXPECT_EQ(sent[0]["body"]["code"].get<std::string>().size(), c.code == "NOPE" ? 4u : 64u);
    }
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE((*r)["ok"].get<bool>());
    EXPECT_EQ((*r)["account"]["username"], "ana");
  }
}

TEST_F(SessionE2E, RedemptionAnswers) {
  ASSERT_TRUE(page("Signup", {"ana", "password-1", "INV"}).ok());
  const std::string incomplete =
      "The server returned an incomplete redemption result. Refresh your account before trying "
      "again.";
  struct Case {
    const char* name;
    Json fault;  // on the redeem path, null for none
    Json meFault;
    std::string err;
    std::string refreshError;
  };
  // A success with no grant, or a grant of zero bytes, counts as incomplete. A 401 on redeem asks
  // for a new sign-in. A failing /api/me after an accepted code still succeeds, with refresh_error
  // set and no account.
  const std::vector<Case> cases = {
      {"accepted", nullptr, nullptr, "", ""},
      {"ok without a grant",
       {{"mode", "status"}, {"status", 200}, {"body", R"({"ok":true})"}},
       nullptr,
       incomplete,
       ""},
      {"grant of zero bytes",
       {{"mode", "status"},
        {"status", 200},
        {"body", R"({"ok":true,"grant":{"bytes_total":0,"bytes_used":0,"expires_at":99}})"}},
       nullptr,
       incomplete,
       ""},
      {"token rejected",
       {{"mode", "status"}, {"status", 401}, {"text", "Expired."}},
       nullptr,
       "Please log in again to redeem the code.",
       ""},
      {"refresh fails",
       nullptr,
       {{"mode", "status"}, {"status", 500}},
       "",
       "Code accepted. Could not refresh the current balance; refresh your account to check it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are reset for each case, so one case's fault never reaches the next.
    ASSERT_FALSE(svc_->clearFaults());
    if (!c.fault.is_null()) {
      Json f = c.fault;
      f["path"] = "/api/credit-codes/redeem";
      ASSERT_FALSE(svc_->addFault(f));
    }
    if (!c.meFault.is_null()) {
      Json f = c.meFault;
      f["path"] = "/api/me";
      ASSERT_FALSE(svc_->addFault(f));
    }
    auto r = page("RedeemCreditCode", {"GIFT"});
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["grant"]["bytes_total"], 2'000'000'000);
    EXPECT_EQ(r->contains("account"), c.refreshError.empty());
    EXPECT_EQ(r->value("refresh_error", ""), c.refreshError);
  }
  // A rejected redemption does not end the session.
  EXPECT_FALSE(stored().Token.empty());
}

// Ana is signed in last. The 1500 ms delay on redeem leaves time to switch to bob while her
// redemption is on its way.
TEST_F(SessionE2E, AccountChangedDuringRedemption) {
  ASSERT_TRUE(page("Signup", {"bob", "password-1", "INV"}).ok());
  ASSERT_TRUE(page("Signup", {"ana", "password-1", "INV"}).ok());
  ASSERT_FALSE(
      svc_->addFault({{"path", "/api/credit-codes/redeem"}, {"mode", "slow"}, {"delay_ms", 1500}}));
  auto redeeming =
      std::async(std::launch::async, [&] { return page("RedeemCreditCode", {"GIFT"}); });
  // Wait until the redemption reached the service, then switch accounts under it.
  for (int i = 0; i < 500 && requestsTo("/api/credit-codes/redeem").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(page("Login", {"bob", "password-1"}).ok());
  auto r = redeeming.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Account changed while redeeming the code. Refresh the original account to check its "
            "credit.");
  // The switch stands, and the late redemption answer did not overwrite it.
  EXPECT_EQ(stored().Username, "bob");
}

TEST_F(SessionE2E, CreditCheckDisconnectsAnAccountThatMayNotConnect) {
  ASSERT_TRUE(page("Signup", {"ana", "password-1", "INV"}).ok());
  // Called directly instead of waiting for its timer. With the account allowed to connect, it
  // emits nothing checked here.
  api::checkCredit(*app_);  // may connect: nothing happens
  Json disable = {{"username", "ana"}, {"disabled", true}};
  ASSERT_TRUE(svc_->admin("/admin/account", &disable).ok());
  events_->take();
  // After the account is disabled, the check publishes an account event with can_connect false and
  // records the service's reason in lastErr.
  api::checkCredit(*app_);
  auto ev = events_->waitFor("account ");
  ASSERT_TRUE(ev);
  EXPECT_NE(ev->find("\"can_connect\":false"), std::string::npos);
  std::lock_guard lk(app_->mu);
  EXPECT_EQ(app_->lastErr, "This account is disabled.");
}

}  // namespace
}  // namespace kelvor
