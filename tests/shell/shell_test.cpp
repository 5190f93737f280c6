// The window shell in real processes: two launches of a program that runs the shell, a real
// bridge on a free loopback port, real signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"

extern char** environ;

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A started helper process: its pid and the file its output goes to.
struct Child {
  pid_t pid = -1;
  fs::path log;
  std::optional<int> exitCode;  // once reaped

  // Waits up to `timeout` for the process to end; its exit code, or nullopt.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exitCode && pid > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return exitCode;
  }
  std::string output() const { return readFile(log); }
};

class ShellProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvor-shell-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root_ / "elsewhere");
    bridgeFile_ = root_ / "bridge.json";
    env_ = {
        "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
        "LOCALAPPDATA=" + (root_ / "local").string(),
        "APPDATA=" + (root_ / "roaming").string(),
        "PROGRAMDATA=" + (root_ / "programdata").string(),
        "ProgramFiles=" + (root_ / "programfiles").string(),
        "TEMP=" + (root_ / "temp").string(),
        "PATH=/usr/bin:/bin",
        "KELVOR_DEV_SHELL=headless",
        "KELVOR_DEV_BRIDGE_FILE=" + bridgeFile_.string(),
        "ASAN_OPTIONS=detect_leaks=1",
    };
  }

  void TearDown() override {
    for (auto& c : children_) {
      if (!c.wait(0ms)) {
        ::kill(c.pid, SIGKILL);
        c.wait(10s);
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Child& start(const std::vector<std::string>& args, const fs::path& cwd,
               std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> argv = {SHELL_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = env_;
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    Child c;
    c.log = root_ / ("child-" + std::to_string(children_.size()) + ".log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int rc = ::posix_spawn(&c.pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    children_.push_back(std::move(c));
    return children_.back();
  }

  // Waits for the bridge file of a started shell and reads it.
  Json waitBridge(Child& c) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(bridgeFile_) && std::chrono::steady_clock::now() < deadline) {
      if (c.wait(0ms)) break;
      std::this_thread::sleep_for(20ms);
    }
    auto doc = decodeDocument(readFile(bridgeFile_));
    EXPECT_TRUE(doc.ok()) << c.output();
    return doc.ok() ? *doc : Json();
  }

  httplib::Result call(const Json& bridge, const std::string& method) {
    httplib::Client cli("127.0.0.1", bridge["port"].get<int>());
    cli.set_read_timeout(10, 0);
    return cli.Post("/bridge/call",
                    {{"Authorization", "Bearer " + bridge["secret"].get<std::string>()}},
                    R"({"method":")" + method + R"(","args":[]})", "application/json");
  }

  // Waits until the child's output holds `text`.
  bool waitOutput(const Child& c, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (c.output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path root_;
  fs::path bridgeFile_;
  std::vector<std::string> env_;
  std::deque<Child> children_;  // stable references
};

TEST_F(ShellProcessTest, SecondLaunchHandsOverToTheFirstAndEnds) {
  Child& first = start({}, root_);
  Json bridge = waitBridge(first);
  ASSERT_TRUE(bridge.is_object());
  EXPECT_EQ(bridge["url"], "http://127.0.0.1:" + std::to_string(bridge["port"].get<int>()) + "/");
  EXPECT_EQ(bridge["secret"].get<std::string>().size(), 64u);
  EXPECT_EQ(fs::status(bridgeFile_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto info = call(bridge, "Info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_NE(info->body.find(R"("version":"1.6.1")"), std::string::npos) << info->body;

  Child& second = start({"--open", "inbox"}, root_ / "elsewhere");
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << second.output();
  EXPECT_NE(second.output().find("handed over"), std::string::npos) << second.output();
  // The running instance got the launch and brought its window forward.
  EXPECT_TRUE(waitOutput(first, "second launch handed over (2 arguments, from " +
                                    (root_ / "elsewhere").string() + ")"))
      << first.output();
  EXPECT_TRUE(waitOutput(first, "shell: show window")) << first.output();
  EXPECT_FALSE(first.wait(0ms));

  // The bridge still answers, and QuitApp ends the first with its shutdown hook.
  auto quit = call(bridge, "QuitApp");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->body, R"({"result":null})");
  EXPECT_EQ(first.wait(30s), std::optional<int>(0)) << first.output();
  EXPECT_NE(first.output().find("helper: shutdown hook"), std::string::npos);
  EXPECT_FALSE(fs::exists(bridgeFile_));

  // With the first gone, the next launch is the first again.
  Child& third = start({}, root_);
  Json again = waitBridge(third);
  ASSERT_TRUE(again.is_object()) << third.output();
  EXPECT_NE(again["secret"], bridge["secret"]);
  ::kill(third.pid, SIGTERM);
  EXPECT_EQ(third.wait(30s), std::optional<int>(0)) << third.output();
}

TEST_F(ShellProcessTest, TerminationRequestsEndTheShellThroughItsShutdown) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child& c = start({}, root_);
    ASSERT_TRUE(waitBridge(c).is_object());
    ::kill(c.pid, sig);
    EXPECT_EQ(c.wait(30s), std::optional<int>(0)) << c.output();
    EXPECT_NE(c.output().find("helper: shutdown hook"), std::string::npos) << c.output();
    EXPECT_FALSE(fs::exists(bridgeFile_));
  }
}

TEST_F(ShellProcessTest, ABridgePortInUseIsAnErrorAndFreesTheLock) {
  httplib::Server holder;
  int port = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  Child& failed = start({}, root_, {"SHELL_HELPER_PORT=" + std::to_string(port)});
  EXPECT_EQ(failed.wait(30s), std::optional<int>(1)) << failed.output();
  EXPECT_NE(failed.output().find("window shell: bind 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << failed.output();
  EXPECT_FALSE(fs::exists(bridgeFile_));

  Child& next = start({}, root_);
  ASSERT_TRUE(waitBridge(next).is_object()) << next.output();
  ::kill(next.pid, SIGTERM);
  EXPECT_EQ(next.wait(30s), std::optional<int>(0)) << next.output();
}

// With a graphical session and a browser, the page opens as an application window; closing it
// leaves the program running (there is no tray yet, so App keeps the window "open"), a second
// launch opens it again, and quitting ends the browser with the program. Run as root, the
// browser runs as the desktop user.
TEST_F(ShellProcessTest, BrowserWindowClosesReopensAndEndsWithTheProgram) {
  const bool root = ::geteuid() == 0;
  // The desktop user's browser must reach its program, its profile and what it writes.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  fs::create_directories(root_ / "temp");
  fs::permissions(root_ / "temp", fs::perms::owner_all | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::path out = root_ / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms::all, fs::perm_options::replace);
  fs::path opened = out / "opened.txt";
  fs::path sleeper = out / "sleeper.pid";
  {
    std::ofstream script(bin / "browser");
    // The first window is closed by the user at once; the second stays until it is ended.
    script << "#!/bin/sh\n"
           << "echo \"$@\" >> " << opened << "\n"
           << "if [ \"$(wc -l < " << opened << ")\" -eq 1 ]; then exit 0; fi\n"
           << "echo $$ > " << sleeper << "\n"
           << "exec sleep 60\n";
  }
  fs::permissions(bin / "browser",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  std::erase(env_, "KELVOR_DEV_SHELL=headless");

  std::vector<std::string> env = {"SHELL_HELPER_BROWSER=" + (bin / "browser").string(),
                                  "DISPLAY=:0"};
  if (root) env.push_back("KELVOR_DEV_DESKTOP_USER=65534");
  Child& first = start({}, root_, env);
  Json bridge = waitBridge(first);
  ASSERT_TRUE(bridge.is_object());
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(readFile(opened));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto waitLines = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return lines();
  };
  auto opens = waitLines(1);
  ASSERT_EQ(opens.size(), 1u) << first.output();
  EXPECT_NE(opens[0].find("--app=" + bridge["url"].get<std::string>()), std::string::npos)
      << opens[0];
  EXPECT_NE(opens[0].find("--user-data-dir=" + (root_ / "temp").string() + "/browser-"),
            std::string::npos)
      << opens[0];

  // The user closed the window: the program runs on.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(first.wait(0ms)) << first.output();
  auto info = call(bridge, "Info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);

  Child& second = start({}, root_, env);
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << second.output();
  EXPECT_EQ(waitLines(2).size(), 2u) << first.output();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(sleeper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  pid_t browserPid = std::atoi(readFile(sleeper).c_str());
  ASSERT_GT(browserPid, 0);
  if (root) {
    // The desktop user's, every id of it, in a session of its own.
    std::string status = readFile("/proc/" + std::to_string(browserPid) + "/status");
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    EXPECT_EQ(::getsid(browserPid), browserPid);
  }

  auto quit = call(bridge, "QuitApp");
  ASSERT_TRUE(quit);
  EXPECT_EQ(first.wait(30s), std::optional<int>(0)) << first.output();
  EXPECT_NE(::kill(browserPid, 0), 0) << "the browser outlived the program";
  // The fresh profile went with it.
  for (const auto& e : fs::directory_iterator(root_ / "temp")) {
    EXPECT_NE(e.path().filename().string().rfind("browser-", 0), 0u) << e.path();
  }
}

// Run as root without a desktop user, the program shows no window at all rather than run the
// browser as root; the page stays on the bridge.
TEST_F(ShellProcessTest, NoWindowAsRootWithoutADesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::path marker = root_ / "started";
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "browser") << "#!/bin/sh\ntouch " << marker << "\nexec sleep 60\n";
  fs::permissions(bin / "browser", fs::perms::owner_all, fs::perm_options::replace);
  std::erase(env_, "KELVOR_DEV_SHELL=headless");
  Child& c = start({}, root_,
                   {"SHELL_HELPER_BROWSER=" + (bin / "browser").string(), "DISPLAY=:0",
                    "KELVOR_DEV_DESKTOP_USER=root"});
  ASSERT_TRUE(waitBridge(c).is_object());
  EXPECT_TRUE(waitOutput(c, "shell: no window as root: the desktop user is root")) << c.output();
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(30s), std::optional<int>(0)) << c.output();
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ShellProcessTest, RuntimeFolderOpenToOthersIsRefused) {
  fs::permissions(root_ / "runtime",
                  fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                  fs::perm_options::replace);
  Child& c = start({}, root_);
  EXPECT_EQ(c.wait(30s), std::optional<int>(1)) << c.output();
  EXPECT_NE(c.output().find("is not private to this user"), std::string::npos) << c.output();
}

}  // namespace
}  // namespace kelvor
