/*
 * Tests World against a fresh state file per test. SetUp seeds invites, a referral and three
 * credit codes into a random temporary folder, and each test drives signup, login, me, redeem,
 * updateAccount and revokeSessions, checking statuses and JSON bodies. Table cases run in order
 * against one World, so earlier cases set up the state later ones depend on. One test opens the
 * state file with a second World to show that accounts and sessions survive a restart.
 */
#include "devservice/world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"

namespace kelvor::dev {
namespace {

// Patches below use expires_at 1800000100, which is kNow + 100, so those grants are live;
// expires_at 1 and the code OLD's 1000 lie in the past.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random hex suffix keeps concurrent runs from sharing a state file.
    dir_ = std::filesystem::temp_directory_path() / ("kelvor-world-" + hexEncode(randomBytes(6)));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "state.json").string();
    world_ = std::make_unique<World>(path_, 10000);
    // Seeding saves the file; ASSERT stops the test if it fails. MANY has uses 0, so any number of
    // accounts may redeem it.
    ASSERT_FALSE(world_->seed(decodeDocument(R"({
      "invites": [{"code": "INV"}, {"code": "ONCE", "uses": 1}],
      "referrals": [{"code": "REF", "bytes": 1000, "valid_days": 10}],
      "credit_codes": [{"code": "ONE", "bytes": 500, "valid_days": 5},
                       {"code": "OLD", "bytes": 500, "expires_at": 1000},
                       {"code": "MANY", "bytes": 7, "uses": 0}]})")
                                  .value()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Fails the calling test unless sign-up answers 200; the password is derived from the name, so
  // tests can log in again.
  std::string signup(const std::string& name, const std::string& code = "INV",
                     const std::string& referral = "") {
    answer a = world_->signup({name, "password-" + name, code, referral}, kNow);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body.value("token", "");
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<World> world_;
};

TEST_F(WorldTest, SignupRules) {
  // Occupies the name so that the lower-case "taken" case hits the case-insensitive clash (409).
  signup("Taken");
  struct Case {
    const char* name;
    api::signupRequest req;
    int status;
  };
  // No failing case creates "newuser", so the name stays free; "single-use invite" must run before
  // "again".
  const std::vector<Case> cases = {
      {"no invite", {"newuser", "long enough", "", ""}, 403},
      {"unknown invite", {"newuser", "long enough", "NOPE", ""}, 403},
      {"taken, other case", {"taken", "long enough", "INV", ""}, 409},
      {"unknown referral", {"newuser", "long enough", "INV", "NOPE"}, 400},
      {"short password", {"newuser", "short", "INV", ""}, 400},
      {"bad name", {"a b", "long enough", "INV", ""}, 400},
      {"single-use invite", {"first", "long enough", "ONCE", ""}, 200},
      {"single-use invite again", {"second", "long enough", "ONCE", ""}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = world_->signup(c.req, kNow);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (c.status != 200) {
      EXPECT_FALSE(a.body.value("error", "").empty());
    }
  }
}

TEST_F(WorldTest, PasswordsAreHashedAndStatePersists) {
  // REF adds a second grant of 1000 bytes for 10 days beside the welcome grant.
  std::string token = signup("ana", "INV", "REF");
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  // Neither the password, the raw token nor a plain SHA-256 of the password may reach the file.
  EXPECT_EQ(text.str().find("password-ana"), std::string::npos);
  EXPECT_EQ(text.str().find(token), std::string::npos);  // only the token's hash is kept
  EXPECT_EQ(text.str().find(base64Encode(sha256("password-ana"))), std::string::npos);

  World again(path_, 10000);
  ASSERT_FALSE(again.load());
  EXPECT_EQ(again.userOf(token), "ana");
  EXPECT_EQ(again.login("ANA", "password-ana").status, 200);
  EXPECT_EQ(again.login("ana", "password-ANA").body["error"], "Wrong username or password.");
  EXPECT_EQ(again.login("bob", "password-ana").status, 401);
  answer me = again.me(token, kNow);
  ASSERT_EQ(me.status, 200);
  // 100,000,000 welcome bytes + 1000 referral bytes; next_expiry is the referral's kNow + 864,000,
  // last_expiry the welcome grant's kNow + 2,592,000.
  EXPECT_EQ(me.body["balance"]["total"], World::kWelcomeBytes + 1000);
  EXPECT_EQ(me.body["balance"]["next_expiry"], kNow + 10 * kDay);
  EXPECT_EQ(me.body["balance"]["last_expiry"], kNow + World::kWelcomeDays * kDay);
}

TEST_F(WorldTest, AccountBalanceAndConnectRule) {
  std::string token = signup("ana");
  struct Case {
    const char* name;
    std::string patch;
    bool canConnect;
    int64_t remaining;
  };
  // Traced: the expired grant is skipped and 100 − 30 leaves 70; used up leaves 0 and no connect;
  // disabled keeps 10 remaining yet refuses.
  const std::vector<Case> cases = {
      {"welcome credit", R"({})", true, World::kWelcomeBytes},
      {"expired grant ignored",
       R"({"grants":[{"bytes_total":10,"bytes_used":2,"expires_at":1},{"bytes_total":100,"bytes_used":30,"expires_at":1800000100}]})",
       true, 70},
      {"used up", R"({"grants":[{"bytes_total":10,"bytes_used":10,"expires_at":1800000100}]})",
       false, 0},
      {"disabled",
       R"({"disabled":true,"grants":[{"bytes_total":10,"bytes_used":0,"expires_at":1800000100}]})",
       false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json patch = decodeDocument(c.patch).value();
    patch["username"] = "ana";
    ASSERT_FALSE(world_->updateAccount(patch));
    answer me = world_->me(token, kNow);
    EXPECT_EQ(me.body["can_connect"], c.canConnect);
    EXPECT_EQ(me.body["balance"]["remaining"], c.remaining);
    // A reason is given exactly when connecting is refused.
    EXPECT_EQ(me.body["reason"].get<std::string>().empty(), c.canConnect);
  }
  world_->revokeSessions("ana");
  EXPECT_EQ(world_->me(token, kNow).status, 401);
}

TEST_F(WorldTest, CreditCodes) {
  std::string ana = signup("ana"), bob = signup("bob");
  struct Case {
    const char* name;
    std::string token, code;
    int status;
    bool already;
  };
  // Order matters: ana's first redemption of ONE uses its single use, so her repeat returns
  // already_redeemed and bob gets 409.
  const std::vector<Case> cases = {
      {"new code", ana, "ONE", 200, false},
      {"same account again", ana, "ONE", 200, true},
      {"used by another account", bob, "ONE", 409, false},
      {"unknown", ana, "NOPE", 404, false},
      {"expired", ana, "OLD", 410, false},
      {"many uses", bob, "MANY", 200, false},
      {"bad token", "x", "MANY", 401, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = world_->redeem(c.token, c.code, kNow);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(a.body["already_redeemed"], c.already);
      EXPECT_GT(a.body["grant"]["bytes_total"].get<int64_t>(), 0);
    }
  }
  // The welcome grant plus ONE's; the repeated redemption added no grant.
  EXPECT_EQ(world_->me(ana, kNow).body["grants"].size(), 2u);
}

}  // namespace
}  // namespace kelvor::dev
