// The companion end to end with real processes: a private session bus (dbus-daemon) started
// here, a notification service and status-notifier watcher on it (bus_peer), the real
// companion started as an unprivileged user, and the main program's side either in this
// process (App over a recording window) or as Kelvor.exe itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "client/core/app.h"
#include "client/core/files.h"
#include "client/core/testenv.h"
#include "client/desktop/carried.h"
#include "client/desktop/launch.h"
#include "client/desktop/manager.h"
#include "client/desktop/testshell.h"
#include "internal/desktopbridge/endpoints.h"
#include "internal/desktopbridge/peer.h"
#include "platform/protect.h"
#include "platform/session.h"

extern char** environ;

namespace kelvor::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKelvor = std::string(KELVOR_BINARY_DIR) + "/bin/Kelvor.exe";
const char* const kUser = "nobody";

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool processGone(pid_t pid, std::chrono::milliseconds timeout) {
  auto fd = platform::openProcess(pid);
  if (!fd) return true;
  struct pollfd p {
    *fd, POLLIN, 0
  };
  bool gone = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  ::close(*fd);
  return gone;
}

// A child process with its standard input and output on pipes; output lines are collected.
// Ended by its pid and reaped on every way out.
class Proc {
 public:
  Proc(std::vector<std::string> argv, const std::string& errFile = "/dev/null") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          buf += c;
          continue;
        }
        std::lock_guard lk(mu_);
        lines_.push_back(std::exchange(buf, {}));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Proc() {
    if (in_ >= 0) ::close(in_);
    stop();
    reader_.join();
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Waits for the next line that starts with prefix (earlier lines are passed over).
  std::string expect(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    std::string found;
    bool ok = cv_.wait_for(lk, timeout, [&] {
      while (!lines_.empty()) {
        std::string l = std::move(lines_.front());
        lines_.pop_front();
        if (getenv("E2E_DEBUG")) fprintf(stderr, "line: %s\n", l.c_str());
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return ok ? found : "timed out waiting for " + prefix;
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Sends a command and waits until it was carried out.
  void command(const std::string& line) {
    send(line);
    EXPECT_EQ(expect("done "), "done " + line.substr(0, line.find(' ')));
  }
  pid_t pid() const { return pid_; }
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;  // guarded by mu_
};

class DesktopE2E : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // The companion runs as another user: it must be able to reach its folder.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(root / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (root / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    bus = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                 "--config-file=" + (root / "bus.conf").string()});
    std::string address = bus->expect("unix:");
    ASSERT_EQ(address.rfind("unix:", 0), 0u) << address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("KELVOR_DEV_DESKTOP_USER", kUser, 1);
    peer = std::make_unique<Proc>(std::vector<std::string>{BUS_PEER});
    ASSERT_EQ(peer->expect("ready"), "ready");
    helperDir = (root / "programfiles/Kelvor/desktop").string();
  }
  void TearDown() override {
    peer.reset();
    bus.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("KELVOR_DEV_DESKTOP_USER");
    TempRoot::TearDown();
  }
  std::unique_ptr<Proc> bus, peer;
  std::string helperDir;
};

// The main program's side in this process: App, the real link, a recording window.
TEST_F(DesktopE2E, CompanionLinkInAction) {
  auto dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                           (root / "keys/user.key").string(), "uid:1");
  core::AppConfig acfg;
  acfg.exe = "/opt/Kelvor/Kelvor.exe";
  acfg.protect = dp.get();
  acfg.hooks.desktopQuitting = [](core::App& a) { return desktopQuitting(a); };
  acfg.hooks.hideWindow = [](core::App& a) { hideWindow(a); };
  core::App app(std::move(acfg));
  testing::RecordingShell shell;
  std::atomic<int> disconnects{0};
  DesktopConfig cfg;
  cfg.carried = carriedDesktop();
  cfg.helperDir = helperDir;
  cfg.limits.restartPause = 300ms;
  cfg.disconnect = [&](core::App&) { disconnects++; };
  app.startup(&shell);
  startDesktop(app, cfg);
  auto m = desktopState(app);
  ASSERT_TRUE(m);

  // The icon is in place and the companion is ready; it runs as the desktop user.
  EXPECT_EQ(peer->expect("item ").rfind("item org.kde.StatusNotifierItem-", 0), 0u);
  ASSERT_TRUE(eventually([&] { return m->ready.load(); }));
  auto owner = platform::processOwner(m->pid);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, ::getpwnam(kUser)->pw_uid);
  // In a session of its own, holding no terminal of ours.
  EXPECT_EQ(::getsid(m->pid), static_cast<pid_t>(m->pid));
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(m->pid) + "/fd/" + fd), "/dev/null");
  }
  peer->send("layout");
  EXPECT_EQ(peer->expect("layout "), "layout Open Kelvor|Disconnect|Quit");

  // A notice reaches the notification service; a click on it opens the inbox in the page.
  showDesktopNotification(app, "n1", "Credit <low> & more", "Top up\nsoon", "inbox");
  EXPECT_EQ(peer->expect("notify "), "notify 1 Credit <low> & more|Top up\\nsoon");
  shell.take();
  peer->command("click 1");
  ASSERT_TRUE(eventually([&] { return shell.has("desktop-open \"inbox\""); }));
  EXPECT_EQ(shell.take(),
            (std::vector<std::string>{"unminimize", "show", "desktop-open \"inbox\""}));

  // The icon and the menu.
  peer->command("activate");
  ASSERT_TRUE(eventually([&] { return shell.has("show"); }));
  peer->command("menu 1");
  peer->command("menu 2");
  ASSERT_TRUE(eventually([&] { return disconnects.load() == 1; }));
  shell.take();

  // Closing hides while the icon is there; losing the icon brings the window back minimised,
  // and a later "ready" does not hide it again.
  EXPECT_TRUE(app.beforeClose());
  EXPECT_TRUE(m->hidden.load());
  EXPECT_EQ(shell.take(), std::vector<std::string>{"hide"});
  peer->command("drop");
  ASSERT_TRUE(eventually([&] { return !m->ready.load(); }));
  ASSERT_TRUE(eventually([&] { return shell.has("minimize"); }));
  EXPECT_FALSE(m->hidden.load());
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"show", "minimize"}));
  EXPECT_TRUE(app.beforeClose());
  EXPECT_EQ(shell.take(), std::vector<std::string>{"minimize"});
  peer->command("own");
  ASSERT_TRUE(eventually([&] { return m->ready.load(); }));
  EXPECT_FALSE(m->hidden.load());

  // A companion killed while the window is hidden: the window comes back minimised and a
  // fresh companion, with a fresh pipe, is ready again.
  EXPECT_TRUE(app.beforeClose());
  shell.take();
  pid_t first = m->pid;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return m->runs.load() == 2 && m->ready.load(); }));
  EXPECT_NE(m->pid.load(), first);
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"show", "minimize"}));

  // "Quit" from the menu quits: disconnect, the link stops, the window shell is asked to quit,
  // and the companion ends with its pipe.
  pid_t second = m->pid;
  peer->command("menu 3");
  ASSERT_TRUE(eventually([&] { return shell.has("quit"); }));
  EXPECT_TRUE(desktopQuitting(app));
  EXPECT_EQ(disconnects.load(), 2);
  EXPECT_TRUE(processGone(second, 5s));
  stopDesktop(app);
  app.shutdown();
}

// A companion that connects but never reports its icon is given up after the ready wait, and
// a fresh one is started after the pause.
TEST_F(DesktopE2E, NeverReadyIsGivenUp) {
  peer->command("hold");
  auto dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                           (root / "keys/user.key").string(), "uid:1");
  core::AppConfig acfg;
  acfg.exe = "/opt/Kelvor/Kelvor.exe";
  acfg.protect = dp.get();
  core::App app(std::move(acfg));
  testing::RecordingShell shell;
  app.startup(&shell);
  DesktopConfig cfg;
  cfg.carried = carriedDesktop();
  cfg.helperDir = helperDir;
  cfg.limits.readyWait = 300ms;
  cfg.limits.restartPause = 200ms;
  startDesktop(app, cfg);
  auto m = desktopState(app);
  EXPECT_EQ(peer->expect("held"), "held");
  ASSERT_TRUE(eventually([&] { return m->runs.load() >= 2; }));
  EXPECT_FALSE(m->ready.load());
  EXPECT_TRUE(app.beforeClose());
  EXPECT_EQ(shell.take(), std::vector<std::string>{"minimize"});
  stopDesktop(app);
  app.shutdown();
}

// A desktop without a tray host: the real companion stays (one run past the ready wait), the
// window is minimised instead of hidden to an icon nobody sees, and a watcher that appears
// later gets the icon, after which closing hides again.
TEST_F(DesktopE2E, WithoutATrayHostTheCompanionStaysAndTheWindowMinimises) {
  struct Case {
    const char* name;
    bool bus;  // a session bus, only without a status-notifier watcher on it
  } cases[] = {{"no status-notifier watcher", true}, {"no session bus", false}};
  const std::string address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bus) {
      peer->command("drop");
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "nobus").string()).c_str(), 1);
    }
    auto dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                             (root / "keys/user.key").string(), "uid:1");
    core::AppConfig acfg;
    acfg.exe = "/opt/Kelvor/Kelvor.exe";
    acfg.protect = dp.get();
    acfg.hooks.desktopQuitting = [](core::App& a) { return desktopQuitting(a); };
    acfg.hooks.hideWindow = [](core::App& a) { hideWindow(a); };
    core::App app(std::move(acfg));
    testing::RecordingShell shell;
    app.startup(&shell);
    DesktopConfig cfg;
    cfg.carried = carriedDesktop();
    cfg.helperDir = helperDir;
    cfg.limits.readyWait = 300ms;
    cfg.limits.restartPause = 100ms;
    startDesktop(app, cfg);
    auto m = desktopState(app);
    ASSERT_TRUE(eventually([&] { return m->answered.load(); }));
    // Several ready waits and restart pauses go by: the same companion is still there.
    (void)Context().sleep(1500ms);
    EXPECT_EQ(m->runs.load(), 1);
    EXPECT_FALSE(m->ready.load());
    EXPECT_FALSE(processGone(m->pid, 0ms));
    EXPECT_TRUE(app.beforeClose());
    EXPECT_EQ(shell.take(), std::vector<std::string>{"minimize"});
    EXPECT_FALSE(m->hidden.load());
    if (c.bus) {
      peer->command("own");
      EXPECT_EQ(peer->expect("item ").rfind("item org.kde.StatusNotifierItem-", 0), 0u);
      ASSERT_TRUE(eventually([&] { return m->ready.load(); }));
      EXPECT_EQ(m->runs.load(), 1);
      EXPECT_TRUE(app.beforeClose());
      EXPECT_EQ(shell.take(), std::vector<std::string>{"hide"});
    }
    stopDesktop(app);
    app.shutdown();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
}

// Kelvor.exe itself starts the companion; quitting from the tray ends both, and killing the
// main program ends the companion by its parent watch.
TEST_F(DesktopE2E, KelvorExeAndItsCompanion) {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("KELVOR_PORTABLE", "1", 1);
  ::setenv("KELVOR_DEV_SHELL", "headless", 1);
  ::setenv("KELVOR_DEV_BRIDGE_FILE", (root / "bridge.json").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  auto companionOf = [](pid_t parent) -> pid_t {
    for (const auto& d : fs::directory_iterator("/proc")) {
      std::ifstream stat(d.path() / "stat");
      std::string pid, comm, state;
      pid_t ppid = 0;
      if (stat >> pid >> comm >> state >> ppid && ppid == parent &&
          comm.find("KelvorDesktop") != std::string::npos) {
        return std::stoi(pid);
      }
    }
    return 0;
  };
  std::string log = (root / "kelvor.err").string();
  ino_t firstFile = 0;
  for (const char* way : {"quit from the tray", "main program killed"}) {
    SCOPED_TRACE(way);
    Proc kelvor({kKelvor}, log);
    EXPECT_EQ(peer->expect("item ").rfind("item ", 0), 0u);
    pid_t companion = 0;
    ASSERT_TRUE(eventually([&] { return (companion = companionOf(kelvor.pid())) != 0; }));
    // The second start reuses the file the first one wrote.
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(helperDir)) files.push_back(f.path());
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ::stat(files[0].c_str(), &st);
    if (!firstFile) firstFile = st.st_ino;
    EXPECT_EQ(st.st_ino, firstFile);

    if (std::string_view(way) == "quit from the tray") {
      peer->command("menu 1");
      ASSERT_TRUE(eventually([&] {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("shell: show window") != std::string::npos;
      }));
      peer->command("menu 3");
      EXPECT_EQ(kelvor.waitExit(10s), std::optional<int>(0));
    } else {
      kelvor.stop();
    }
    EXPECT_TRUE(processGone(companion, 3s));
  }
  for (const char* v :
       {"KELVOR_PORTABLE", "KELVOR_DEV_SHELL", "KELVOR_DEV_BRIDGE_FILE", "XDG_RUNTIME_DIR"}) {
    ::unsetenv(v);
  }
}

// Peers that are not what they claim, and input that breaks the protocol: each is refused,
// and nothing crashes or hangs.
TEST_F(DesktopE2E, HostilePeers) {
  auto helper = ensureDesktopBinary(carriedDesktop(), helperDir);
  ASSERT_TRUE(helper.ok());
  auto user = platform::desktopUser();
  ASSERT_TRUE(user.ok());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Started {
    pid_t pid = 0;
    std::string pipe;
    std::shared_ptr<std::atomic<int>> status = std::make_shared<std::atomic<int>>(-1);
  };
  // A companion whose parent is this process, as the main program would start it.
  auto start = [&]() {
    Started s;
    s.pipe = desktopbridge::newPipeName(::getpid());
    int fd = ::open(helper->path.c_str(), O_RDONLY | O_CLOEXEC);
    platform::UserLaunch l;
    l.exeFd = fd;
    l.argv = desktopArgs(helper->path, s.pipe, ::getpid(), self, false);
    l.env = platform::userEnvironment(*user);
    l.onExit = [st = s.status](pid_t, int status) { *st = status; };
    auto pid = platform::startAsUser(*user, l);
    ::close(fd);
    EXPECT_TRUE(pid.ok());
    s.pid = pid.valueOr(0);
    return s;
  };
  // Ends a companion this test started; a pipe it had not handed to a client yet is removed.
  auto end = [&](const Started& s) {
    ::kill(s.pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return s.status->load() >= 0; }));
    fs::remove(platform::pipeFolder(user->uid) + "/" + s.pipe.substr(9));
  };
  auto endedCleanly = [](const Started& s) {
    return eventually([&] { return s.status->load() >= 0; }, 10s) && WIFEXITED(s.status->load()) &&
           WEXITSTATUS(s.status->load()) == 0;
  };

  // Bad lines from the main program's end: the companion ends, quietly, without a crash.
  struct Line {
    const char* name;
    std::string wire;
  } lines[] = {
      {"over-long line", std::string(20000, 'a') + "\n"},
      {"unknown kind", "{\"kind\":\"exec\",\"body\":\"rm -rf /\"}\n"},
      {"field over its limit",
       "{\"kind\":\"notify\",\"id\":\"" + std::string(129, 'i') + "\",\"action\":\"inbox\"}\n"},
      {"invalid UTF-8", "{\"kind\":\"notify\",\"title\":\"\xc3\x28\",\"action\":\"inbox\"}\n"},
  };
  // The main program's end, raw: a broken main program may write anything.
  auto rawConnect = [&](const Started& s) {
    int fd = -1;
    eventually([&] {
      auto r = platform::systemPipes().openPipe(s.pipe, user->uid);
      if (r.ok()) fd = *r;
      return r.ok();
    });
    return fd;
  };
  // Reads until the companion closes its end; false if it never does.
  auto readToEnd = [](int fd, std::string& got) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct pollfd p {
        fd, POLLIN, 0
      };
      ::poll(&p, 1, 100);
    }
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.name);
    Started s = start();
    int fd = rawConnect(s);
    ASSERT_GE(fd, 0);
    size_t off = 0;
    while (off < l.wire.size()) {
      ssize_t n = ::send(fd, l.wire.data() + off, l.wire.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the companion may already have given up on the line
      off += static_cast<size_t>(n);
    }
    std::string got;
    EXPECT_TRUE(readToEnd(fd, got));
    ::close(fd);
    EXPECT_EQ(got.find("notice-result"), std::string::npos);
    EXPECT_TRUE(endedCleanly(s)) << s.status->load();
  }

  // Started with root's rights, or with a rule of its command line broken, the companion ends
  // at once with status 0 and creates no pipe.
  {
    std::string pipe = desktopbridge::newPipeName(::getpid());
    Proc elevated(
        {helper->path, "-pipe", pipe, "-parent", std::to_string(::getpid()), "-core", self});
    EXPECT_EQ(elevated.waitExit(10s), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(platform::pipeFolder(0) + "/" + pipe.substr(9)));
  }
  struct Broken {
    const char* name;
    std::vector<std::string> args;
  } broken[] = {
      {"no parent", {"-core", self}},
      {"relative core", {"-parent", std::to_string(::getpid()), "-core", "Kelvor.exe"}},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    Started s;
    s.pipe = desktopbridge::newPipeName(::getpid());
    int fd = ::open(helper->path.c_str(), O_RDONLY | O_CLOEXEC);
    platform::UserLaunch l;
    l.exeFd = fd;
    l.argv = {helper->path, "-pipe", s.pipe};
    l.argv.insert(l.argv.end(), b.args.begin(), b.args.end());
    l.env = platform::userEnvironment(*user);
    l.onExit = [st = s.status](pid_t, int status) { *st = status; };
    ASSERT_TRUE(platform::startAsUser(*user, l).ok());
    ::close(fd);
    EXPECT_TRUE(endedCleanly(s)) << s.status->load();
    EXPECT_FALSE(fs::exists(platform::pipeFolder(user->uid) + "/" + s.pipe.substr(9)));
  }

  // A client that is not the companion's parent: refused, and the companion ends.
  {
    Started s = start();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < 500; ++i) {
        if (platform::systemPipes().openPipe(s.pipe, user->uid).ok()) ::pause();
        ::usleep(20000);
      }
      ::_exit(1);
    }
    EXPECT_TRUE(endedCleanly(s)) << s.status->load();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  // A pipe served by a companion other than the one the main program started.
  {
    Started a = start(), b = start();
    Result<std::shared_ptr<desktopbridge::Conn>> c = Error::make("never tried");
    ASSERT_TRUE(eventually([&] {
      c = desktopbridge::Connect(a.pipe, helper->path, b.pid);
      return c.ok() || c.error().message().rfind("desktop server: ", 0) == 0;
    }));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "desktop server: desktop helper PID mismatch");
    end(a);
    end(b);
  }

  // The companion file replaced after it was written: before the start the launch refuses
  // it; after the start the running companion is no longer the file at that path.
  {
    fs::path other = fs::path(helperDir) / "other";
    fs::copy_file("/bin/sleep", other);
    fs::permissions(other, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    Started s = start();
    fs::rename(other, helper->path);
    Result<std::shared_ptr<desktopbridge::Conn>> c = Error::make("never tried");
    ASSERT_TRUE(eventually([&] {
      c = desktopbridge::Connect(s.pipe, helper->path, s.pid);
      return c.ok() || c.error().message().rfind("desktop server: ", 0) == 0;
    }));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "desktop server: desktop peer executable mismatch");
    end(s);
    auto launched =
        launchDesktopHelper(*helper, desktopbridge::newPipeName(::getpid()), self, false);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().message(), "desktop helper changed on disk");
    // The next run writes the right file again.
    ASSERT_TRUE(ensureDesktopBinary(carriedDesktop(), helperDir).ok());
    EXPECT_EQ(core::fileSHA256(helper->path).hex, helper->sha256);
  }
}

}  // namespace
}  // namespace kelvor::desktop
