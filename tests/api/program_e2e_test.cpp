// The real program: Kelvor.exe with its headless shell, pointed at the devservice program
// through the developer server record, driven through its bridge as the page drives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/core/testenv.h"
#include "devservice/harness.h"
#include "internal/base/json.h"

extern char** environ;

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProgramE2E : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    dev::DevServiceProcess::options opt;
    opt.world = R"({"invites": [{"code": "INV"}]})";
    auto svc = dev::DevServiceProcess::start(root.string(), opt);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(svc).value();

    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("KELVOR_PORTABLE", "1", 1);
    ::setenv("KELVOR_DEV_SHELL", "headless", 1);
    ::setenv("KELVOR_DEV_BRIDGE_FILE", (root / "bridge.json").c_str(), 1);
    ::setenv("KELVOR_DEV_SERVER_JSON", svc_->serverJSONPath().c_str(), 1);

    std::string err = (root / "kelvor-stderr.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(kBinary.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, kBinary.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 600; ++i) {
      if (auto j = decodeDocument(readAll(root / "bridge.json")); j.ok() && j->is_object()) {
        port_ = j->value("port", 0);
        secret_ = j->value("secret", "");
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(port_, 0) << readAll(err);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    svc_.reset();
    for (const char* v : {"KELVOR_PORTABLE", "KELVOR_DEV_SHELL", "KELVOR_DEV_BRIDGE_FILE",
                          "KELVOR_DEV_SERVER_JSON"}) {
      ::unsetenv(v);
    }
    TempRoot::TearDown();
  }

  Result<Json> page(const std::string& method, Json args = Json::array()) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    cli.set_bearer_token_auth(secret_);
    auto res = cli.Post("/bridge/call", marshal(Json{{"method", method}, {"args", args}}),
                        "application/json");
    if (!res) return Error::make("bridge unreachable");
    auto j = decodeDocument(res->body);
    if (!j) return j.error();
    if (j->contains("error")) return Error::make((*j)["error"].get<std::string>());
    return (*j)["result"];
  }

  std::unique_ptr<dev::DevServiceProcess> svc_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string secret_;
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

  std::vector<std::string> paths;
  for (const Json& req : svc_->requests()) {
    if (req["path"] != "/api/health") paths.push_back(req["path"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/signup", "/api/me", "/api/logout", "/api/login",
                                             "/api/login"}));
}

}  // namespace
}  // namespace kelvor
