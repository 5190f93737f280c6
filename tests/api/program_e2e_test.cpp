// The real program: Kelvor.exe with its headless shell, pointed at the devservice program
// through the developer server record, driven through its bridge as the page drives it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "client/core/testenv.h"
#include "devservice/harness.h"
#include "internal/base/json.h"
#include "tests/tunnel/kelvor_program.h"

namespace kelvor {
namespace {

const std::string kBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";

class ProgramE2E : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    dev::DevServiceProcess::options opt;
    opt.world = R"({"invites": [{"code": "INV"}]})";
    auto svc = dev::DevServiceProcess::start(root.string(), opt);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(svc).value();

    Error started = program_.start(kBinary, root, svc_->serverJSONPath());
    ASSERT_FALSE(started) << started.message();
  }
  void TearDown() override {
    int status = program_.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    svc_.reset();
    TempRoot::TearDown();
  }

  Result<Json> page(const std::string& method, Json args = Json::array()) {
    return program_.page(method, std::move(args));
  }

  std::unique_ptr<dev::DevServiceProcess> svc_;
  testlab::KelvorProgram program_;
};

TEST_F(ProgramE2E, SessionThroughTheProgram) {
  auto r = page("SignupWithReferral", {"ana", "password-1", "INV", " "});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto info = page("Info");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["logged_in"], true);
  EXPECT_EQ((*info)["username"], "ana");
  auto acct = page("Account");
  ASSERT_TRUE(acct.ok()) << acct.error().message();
  EXPECT_TRUE((*acct)["can_connect"].get<bool>());

  ASSERT_TRUE(page("Logout").ok());
  EXPECT_EQ((*page("Info"))["logged_in"], false);
  auto wrong = page("Login", {"ana", "password-2"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Wrong username or password.");
  ASSERT_TRUE(page("Login", {"ana", "password-1"}).ok());

  // While signed in and disconnected, the status monitor previews the best route at its next
  // one-second tick (then every 30 s), so on a slow machine a plan fetch may fall between the
  // session's calls; those must come in this order.
  std::vector<std::string> paths;
  for (const Json& req : svc_->requests()) {
    if (req["path"] != "/api/health" && req["path"] != "/api/plan") paths.push_back(req["path"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/signup", "/api/me", "/api/logout", "/api/login",
                                             "/api/login"}));
}

}  // namespace
}  // namespace kelvor
