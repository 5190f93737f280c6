// The devservice program as the client sees it: real process, real TLS on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include <httplib.h>

#include <fstream>
#include <sstream>

#include "client/api/client.h"
#include "client/api/server_info.h"
#include "devservice/harness.h"
#include "internal/base/encoding.h"

namespace kelvor::dev {
namespace {

using namespace std::chrono_literals;

// Each test starts a devservice process in a fresh temporary directory and points the client at
// its endpoints. Short request and health limits make the fault cases end quickly.
class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelvor-dev-" + hexEncode(randomBytes(6)));
    std::filesystem::create_directories(dir_);
    auto p = DevServiceProcess::start(dir_.string(), {});
    ASSERT_TRUE(p.ok()) << p.error().message();
    svc_ = std::move(p).value();
    api::setServersForTest(svc_->serverRecord());
    api::clientLimits l;
    // A 2000 ms request limit and a 1000 ms health limit. The 1500 ms slow health fault exceeds
    // only the latter, and the 5000 ms stall exceeds both.
    l.request = 2000ms;
    l.health = 1000ms;
    api::setLimitsForTest(l);
  }
  // Client limits and servers are reset before the process is dropped, so later tests start from
  // defaults.
  void TearDown() override {
    api::setLimitsForTest({});
    api::setServersForTest({});
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }
  Result<Json> signup(const std::string& name) {
    Json body = {{"username", name}, {"password", "password-1"}, {"code", "KELVOR-DEMO"}};
    Json out;
    if (Error e = api::call(Context(), "POST", "/api/signup", "", &body, &out)) return e;
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<DevServiceProcess> svc_;
};

// After the restart the pin must be unchanged and the earlier token must still work. Closing idle
// connections forces a new TLS connection to the restarted process.
TEST_F(DevServiceTest, RestartKeepsAccountsAndKey) {
  auto s = signup("ana");
  ASSERT_TRUE(s.ok()) << s.error().message();
  const std::string pin = svc_->pin();
  ASSERT_FALSE(svc_->restart());
  EXPECT_EQ(svc_->pin(), pin);
  api::closeIdleConnections();
  Json me;
  ASSERT_FALSE(
      api::call(Context(), "GET", "/api/me", (*s)["token"].get<std::string>(), nullptr, &me));
  EXPECT_EQ(me["username"], "ana");
  EXPECT_TRUE(me["can_connect"].get<bool>());
}

// Each case starts with only its own fault active, an empty log and the client on endpoint 0. It
// then checks which endpoint answered /api/me and how many /api/me requests were logged.
TEST_F(DevServiceTest, FaultsPerEndpointAndPath) {
  struct Case {
    const char* name;
    Json fault;
    int expectEndpoint;  // endpoint that answers /api/me, -1 when the call fails
    std::string err;     // expected error text, "unreachable" by identity
    size_t meRequests = 1;
  };
  // For example, an unhealthy or slow health check on endpoint 0 should move the client to
  // endpoint 1. The followed redirect logs two /api/me requests, both on endpoint 0.
  const std::vector<Case> cases = {
      {"unhealthy endpoint 0", {{"endpoint", 0}, {"mode", "unhealthy"}}, 1, ""},
      {"status with text",
       {{"path", "/api/me"}, {"mode", "status"}, {"status", 503}, {"text", "Busy."}},
       -1,
       "Busy."},
      {"status without body",
       {{"path", "/api/me"}, {"mode", "status"}, {"status", 500}},
       -1,
       "Server error (500)."},
      {"slow health beyond its limit",
       {{"endpoint", 0}, {"path", "/api/health"}, {"mode", "slow"}, {"delay_ms", 1500}},
       1,
       ""},
      {"stall in the body",
       {{"path", "/api/me"}, {"mode", "stall"}, {"delay_ms", 5000}},
       -1,
       "unreachable"},
      // Followed on the same endpoint: a redirect to another port would not carry the token.
      {"redirect of a GET is followed",
       {{"endpoint", 0},
        {"path", "/api/me"},
        {"mode", "redirect"},
        {"times", 1},
        {"location", svc_->apis()[0] + "/api/me?again"}},
       0,
       "",
       2},
  };
  auto s = signup("ana");
  ASSERT_TRUE(s.ok()) << s.error().message();
  const std::string token = (*s)["token"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(svc_->clearFaults());
    ASSERT_FALSE(svc_->clearRequests());
    ASSERT_FALSE(svc_->addFault(c.fault));
    api::endpointIndex().store(0);
    Json me;
    Error err = api::call(Context(), "GET", "/api/me", token, nullptr, &me);
    if (c.expectEndpoint >= 0) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(me["username"], "ana");
      // The last /api/me entry wins, so answered is the endpoint of the final request.
      int answered = -1;
      size_t seen = 0;
      for (const Json& r : svc_->requests()) {
        if (r["path"] != "/api/me") continue;
        answered = r["endpoint"];
        ++seen;
      }
      EXPECT_EQ(answered, c.expectEndpoint);
      EXPECT_EQ(seen, c.meRequests);
    } else if (c.err == "unreachable") {
      EXPECT_TRUE(err.sameAs(api::errUnreachable())) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

// Downing endpoint 0 makes a direct call to it unreachable while a general call fails over,
// leaving the client's index at 1.
TEST_F(DevServiceTest, DownEndpointAndAdministrationToken) {
  Json down = {{"endpoint", 0}};
  ASSERT_TRUE(svc_->admin("/admin/down", &down).ok());
  Json health;
  EXPECT_TRUE(api::callAt(Context(), svc_->apis()[0], "GET", "/api/health", "", nullptr, &health)
                  .sameAs(api::errUnreachable()));
  ASSERT_FALSE(api::call(Context(), "GET", "/api/health", "", nullptr, &health));
  EXPECT_EQ(api::endpointIndex().load(), 1u);
  ASSERT_TRUE(svc_->admin("/admin/up", &down).ok());
  EXPECT_FALSE(api::callAt(Context(), svc_->apis()[0], "GET", "/api/health", "", nullptr, &health));

  // An endpoint that passes its health check and is gone before the request follows.
  ASSERT_FALSE(svc_->addFault({{"endpoint", 2}, {"mode", "down_after_health"}}));
  // Starting on endpoint 2, the health check passes and the listener then closes, so the call is
  // unreachable and the client's index moves on to 3.
  api::endpointIndex().store(2);
  EXPECT_TRUE(api::call(Context(), "GET", "/api/health", "", nullptr, &health)
                  .sameAs(api::errUnreachable()));
  EXPECT_EQ(api::endpointIndex().load(), 3u);
  Json two = {{"endpoint", 2}};
  // Bringing endpoint 2 up joins its retired listener and rebinds the same port; clearing faults
  // lets its health check answer normally again.
  ASSERT_TRUE(svc_->admin("/admin/up", &two).ok());
  ASSERT_FALSE(svc_->clearFaults());
  EXPECT_FALSE(api::callAt(Context(), svc_->apis()[2], "GET", "/api/health", "", nullptr, &health));

  // Without the token the administration listener refuses everything.
  auto info = decodeDocument([&] {
                std::ifstream in(dir_ / "devservice-info.json");
                std::stringstream s;
                s << in.rdbuf();
                return s.str();
              }())
                  .value();
  // The administration URL comes from the info file in the test directory, and this client sends
  // no token, so the pre-routing check answers 401.
  httplib::Client cli(info["admin"].get<std::string>());
  auto res = cli.Post("/admin/faults", R"({"mode":"unhealthy"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

}  // namespace
}  // namespace kelvor::dev
