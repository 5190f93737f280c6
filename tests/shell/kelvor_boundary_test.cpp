// The running Kelvor.exe as a boundary between users: another local user gets neither the
// page's secret nor any operation from its bridge, bodies without a length are refused before
// they are read, and under a real X server (Xvfb) the page's window is the system's Chromium
// running as the desktop user, never as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "tests/shell/raw_peer.h"

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKelvor = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";
constexpr uid_t kOther = 65534;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process this test started, ended by its id on every way out.
struct Started {
  pid_t pid = -1;
  std::optional<int> code;

  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!code && pid > 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return code;
  }
  void end() {
    if (pid > 0 && !wait(0ms)) {
      ::kill(pid, SIGTERM);
      if (!wait(10s)) {
        ::kill(pid, SIGKILL);
        wait(10s);
      }
    }
  }
};

Started spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const fs::path& log, int keepFd = -1) {
  std::vector<char*> a, e;
  std::vector<std::string> args = argv, vars = env;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : vars) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&fa, keepFd, 3);
  Started s;
  EXPECT_EQ(::posix_spawn(&s.pid, a[0], &fa, nullptr, a.data(), e.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

class KelvorBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program runs as root, the peer not";
    char tmpl[] = "/tmp/kelvor-boundary-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The desktop user's browser has to reach its profile in the temporary folder.
    const auto enter = fs::perms::owner_all | fs::perms::others_exec;
    fs::permissions(root_, enter, fs::perm_options::replace);
    for (const char* d : {"run", "temp", "local", "roaming", "programdata", "programfiles"}) {
      fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(root_ / "temp", enter, fs::perm_options::replace);
    // Every service address is a closed loopback port: nothing leaves the machine.
    std::ofstream(root_ / "server.json")
        << R"({"api":"https://127.0.0.1:9","pin":"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","relay":"127.0.0.1"})";
    env_ = {"PATH=/usr/bin:/bin",
            "LOCALAPPDATA=" + (root_ / "local").string(),
            "APPDATA=" + (root_ / "roaming").string(),
            "PROGRAMDATA=" + (root_ / "programdata").string(),
            "ProgramFiles=" + (root_ / "programfiles").string(),
            "TEMP=" + (root_ / "temp").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "KELVOR_PORTABLE=1",
            "KELVOR_DEV_SERVER_JSON=" + (root_ / "server.json").string(),
            "KELVOR_DEV_BRIDGE_FILE=" + (root_ / "bridge.json").string()};
    for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(var)) env_.push_back(std::string(var) + "=" + v);
    }
    log_ = root_ / "kelvor.log";
  }

  void TearDown() override {
    kelvor_.end();
    xvfb_.end();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Starts Kelvor.exe and waits until its bridge listens.
  Json startKelvor(std::vector<std::string> extraEnv) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    kelvor_ = spawn({kKelvor}, env, log_);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(root_ / "bridge.json") && std::chrono::steady_clock::now() < deadline) {
      if (kelvor_.wait(0ms)) break;
      std::this_thread::sleep_for(20ms);
    }
    auto doc = decodeDocument(readFile(root_ / "bridge.json"));
    EXPECT_TRUE(doc.ok()) << readFile(log_);
    return doc.ok() ? *doc : Json();
  }

  bool waitLog(const std::string& text, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(log_).find(text) != std::string::npos) return true;
      if (kelvor_.wait(0ms)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path root_;
  fs::path log_;
  std::vector<std::string> env_;
  Started kelvor_;
  Started xvfb_;
};

TEST_F(KelvorBoundary, AnotherUserGetsNoSecretAndNoOperation) {
  Json bridge = startKelvor({"KELVOR_DEV_SHELL=headless"});
  ASSERT_TRUE(bridge.is_object());
  const int port = bridge["port"].get<int>();
  const std::string secret = bridge["secret"].get<std::string>();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto call = [&](const std::string& method) {
    std::string body = R"({"method":")" + method + R"(","args":[]})";
    return "POST /bridge/call HTTP/1.1\r\n" + host + "Authorization: Bearer " + secret +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"the page", "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"a call with the secret", call("Info")},
      {"quitting with the secret", call("QuitApp")},
      {"the event stream with the secret",
       "GET /bridge/events?secret=" + secret + " HTTP/1.1\r\n" + host + "\r\n"},
      {"a chunked body with the secret", "POST /bridge/call HTTP/1.1\r\n" + host +
                                             "Authorization: Bearer " + secret +
                                             "\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto answers = testing::exchangeAs(kOther, kOther, port, requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(testing::rawStatus(answers[i]), 403) << answers[i];
    EXPECT_EQ(answers[i].find(secret), std::string::npos);
    EXPECT_EQ(answers[i].find("\"result\""), std::string::npos);
  }
  EXPECT_TRUE(waitLog("bridge: request from user 65534 refused", 10s)) << readFile(log_);
  EXPECT_FALSE(kelvor_.wait(0ms)) << "the program quit on another user's call";

  // Root is served, but a body without a length is refused at once, with none of it sent.
  std::string chunked = testing::rawExchange(port, "POST /bridge/call HTTP/1.1\r\n" + host +
                                                       "Authorization: Bearer " + secret +
                                                       "\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(testing::rawStatus(chunked), 411) << chunked;
  std::string info = testing::rawExchange(port, call("Info"));
  EXPECT_EQ(testing::rawStatus(info), 200) << info;
  EXPECT_NE(info.find(R"("result")"), std::string::npos) << info;
  std::string page =
      testing::rawExchange(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_NE(page.find(secret), std::string::npos);

  kelvor_.end();
  EXPECT_EQ(kelvor_.code, std::optional<int>(0)) << readFile(log_);
}

// The uid of every id of a process, from /proc; -1 when it cannot be read.
long processUid(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  std::istringstream in(status.substr(at + 5));
  long real = -1, effective = -1, saved = -1, fsuid = -1;
  in >> real >> effective >> saved >> fsuid;
  return real == effective && real == saved && real == fsuid ? real : -2;
}

// Processes whose command line holds `needle`.
std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& d : fs::directory_iterator("/proc")) {
    std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(d.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Started as root through sudo by a desktop user, under a real X server: the page's window is
// the system's Chromium, running as that user, and the page inside it reaches the bridge.
TEST_F(KelvorBoundary, TheWindowOpensAsTheDesktopUser) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "no " << xvfb;
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium";
  // Xvfb names its display on the descriptor once it accepts clients.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  xvfb_ = spawn({xvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                {"PATH=/usr/bin:/bin"}, root_ / "xvfb.log", ready[1]);
  ::close(ready[1]);
  std::string display;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') display.push_back(c);
  ::close(ready[0]);
  ASSERT_FALSE(display.empty()) << readFile(root_ / "xvfb.log");

  Json bridge = startKelvor(
      {"DISPLAY=:" + display, "SUDO_UID=" + std::to_string(kOther), "SUDO_USER=nobody"});
  ASSERT_TRUE(bridge.is_object());
  // The page in the window opened its event stream: the bridge served the desktop user.
  ASSERT_TRUE(waitLog("bridge: event stream opened", 90s)) << readFile(log_);

  const std::string app = "--app=" + bridge["url"].get<std::string>();
  auto browsers = processesWith(app);
  ASSERT_FALSE(browsers.empty()) << readFile(log_);
  for (pid_t p : browsers) {
    SCOPED_TRACE(p);
    EXPECT_EQ(processUid(p), static_cast<long>(kOther));
    std::string exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe").string();
    EXPECT_EQ(exe.rfind("/usr/lib/chromium/", 0), 0u) << exe;
  }

  kelvor_.end();
  EXPECT_EQ(kelvor_.code, std::optional<int>(0)) << readFile(log_);
  // The browser went with the program.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processesWith(app).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(processesWith(app).empty());
}

}  // namespace
}  // namespace kelvor
