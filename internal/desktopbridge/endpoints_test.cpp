/*
 * Tests the pipe name rule, Listen with acceptParent and Connect over real pipes and over
 * platform::fake::SteeredPipes, and the peer image checks. The test process itself plays both the
 * parent and the expected server, so its own id and /proc/self/exe are the expected values. Child
 * spawns a sleeping program that serves either as a live process with the wrong id or as a running
 * image whose file the test can replace.
 */
#include "internal/desktopbridge/endpoints.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/desktopbridge/peer.h"
#include "platform/fake/pipes.h"
#include "platform/session.h"

// The test's environment, passed to posix_spawn.
extern char** environ;

namespace kelvor::desktopbridge {
namespace {

namespace fs = std::filesystem;

// /proc/self/exe links to this process's executable: the expected server path, because this
// process serves the pipe.
std::string selfExe() {
  return fs::read_symlink("/proc/self/exe").string();
}

// A child process running `exe` (sleeping), ended and reaped on every way out.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::string& exe) {
    // The argument makes sleep run for 30 seconds, longer than any test needs. The destructor ends
    // it earlier.
    const char* argv[] = {exe.c_str(), "30", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
  }
  // Killing and then waiting reaps the child so no zombie is left behind. pid stays -1 when the
  // spawn failed.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// After the prefix only '.', digits and lower-case a-f may appear, and an empty suffix is allowed.
// The 180-byte limit covers the whole name, prefix included: 180 passes and 181 fails.
TEST(DesktopPipeName, Rule) {
  std::string p(kPipePrefix);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {p + "4242.0123456789abcdef0123456789abcdef", true},
      {p, true},
      {p + "4242.0123456789ABCDEF", false},
      {"\\\\.\\pipe\\Other.Desktop.4242.00", false},
      {p + "4242/../x", false},
      {p + std::string(180 - p.size(), 'a'), true},
      {p + std::string(181 - p.size(), 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidPipeName(c.name), c.ok);
  }
  EXPECT_TRUE(ValidPipeName(newPipeName(::getpid())));
  // Two names for the same id still differ because of the 16 random bytes.
  EXPECT_NE(newPipeName(1), newPipeName(1));
}

TEST(DesktopPipe, ConnectChecksTheServer) {
  // A live process with another id: a real id, but not the one that serves the pipe.
  Child other("/bin/sleep");
  struct Case {
    const char* name;
    std::string path;
    pid_t pid;
    std::string want;  // empty: connects
  } cases[] = {
      {"expected server", selfExe(), ::getpid(), ""},
      {"expected server, path not clean",
       fs::path(selfExe()).parent_path().string() + "/./" + fs::path(selfExe()).filename().string(),
       ::getpid(), ""},
      {"another process id", selfExe(), other.pid, "desktop server: desktop helper PID mismatch"},
      {"another executable", "/bin/sleep", ::getpid(),
       "desktop server: desktop peer executable mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh name, because a name already listened on is refused.
    std::string name = newPipeName(::getpid());
    auto listener = Listen(name);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    // The name is taken now: a second pipe of the same name is refused.
    EXPECT_FALSE(Listen(name).ok());
    auto parent = platform::openProcess(::getpid());
    ASSERT_TRUE(parent.ok());
    platform::ProcessHandle self(*parent, ::getpid());
    Result<std::shared_ptr<Conn>> server = Error::make("not accepted");
    // acceptParent waits for a client, so it runs on another thread while Connect runs here. This
    // process is both client and parent, so the accept succeeds in every case, and only Connect's
    // verdict differs between cases.
    std::thread acceptor([&] { server = acceptParent(*listener, self, std::chrono::seconds(5)); });
    auto client = Connect(name, c.path, c.pid);
    acceptor.join();
    ASSERT_TRUE(server.ok()) << server.error().message();
    if (c.want.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().message();
      // The round trip shows the accepted pair is really connected.
      ASSERT_FALSE((*client)->Send(Message{"notify", "1", "t", "b", "update"}));
      EXPECT_EQ((*server)->Receive()->Action, "update");
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().message(), c.want);
      // The refused client's handle is closed: the server sees the end of the stream.
      EXPECT_TRUE((*server)->Receive().error().sameAs(kFileClosed()));
    }
  }
  // Process id 0 is refused before any pipe is opened, so this name needs no listener.
  EXPECT_EQ(Connect(newPipeName(::getpid()), selfExe(), 0).error().message(),
            "desktop server: desktop helper PID mismatch");
  // Names outside the rule are refused by both ends.
  EXPECT_TRUE(Connect("\\\\.\\pipe\\x", selfExe(), ::getpid()).error().sameAs(kInvalidPipeName()));
  EXPECT_TRUE(Listen("\\\\.\\pipe\\Kelvor.Desktop.X").error().sameAs(kInvalidPipeName()));
}

// The fake pipes steer the peer-id reads. From the expected messages: a failed read reaches each
// end as "read pipe peer: refused". When the peer id is 1, the client reports a PID mismatch and
// the server reports a client that is not the parent.
TEST(DesktopPipe, PeerReadsThatFail) {
  platform::fake::SteeredPipes pipes;
  auto own = platform::openProcess(::getpid());
  ASSERT_TRUE(own.ok());
  platform::ProcessHandle self(*own, ::getpid());
  struct Case {
    const char* name;
    bool fail;
    int pid;
    std::string client, server;
  } cases[] = {
      {"unreadable server id", true, 0, "desktop server: read pipe peer: refused",
       "read pipe peer: refused"},
      {"server claims another id", false, 1, "desktop server: desktop helper PID mismatch",
       "desktop pipe client is not the parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipes.failPeerRead = c.fail;
    pipes.peerPidOverride = c.pid;
    std::string name = newPipeName(::getpid());
    auto listener = Listen(name, pipes);
    ASSERT_TRUE(listener.ok());
    Result<std::shared_ptr<Conn>> server = Error::make("not accepted");
    std::thread acceptor(
        [&] { server = acceptParent(*listener, self, std::chrono::seconds(5), pipes); });
    auto client = Connect(name, selfExe(), ::getpid(), pipes);
    acceptor.join();
    EXPECT_EQ(client.error().message(), c.client);
    EXPECT_EQ(server.error().message(), c.server);
  }
}

TEST(DesktopPipe, AcceptTakesOnlyTheParent) {
  auto own = platform::openProcess(::getpid());
  ASSERT_TRUE(own.ok());
  platform::ProcessHandle self(*own, ::getpid());

  // Nobody connects: given up after the wait.
  auto quiet = Listen(newPipeName(::getpid()));
  ASSERT_TRUE(quiet.ok());
  // With no client, the 50 ms wait expires and the accept fails.
  EXPECT_FALSE(acceptParent(*quiet, self, std::chrono::milliseconds(50)).ok());

  // A client that is not the parent.
  std::string name = newPipeName(::getpid());
  auto listener = Listen(name);
  ASSERT_TRUE(listener.ok());
  // The forked child connects as the same user and pauses to keep the connection open. Its id is
  // not this process's id, so acceptParent refuses it. _exit keeps the forked copy from running
  // the test framework's exit handlers.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto fd = platform::systemPipes().openPipe(name, ::geteuid());
    ::pause();
    ::_exit(fd.ok() ? 0 : 1);
  }
  auto got = acceptParent(*listener, self, std::chrono::seconds(5));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "desktop pipe client is not the parent");
}

// A private copy of sleep is running. VerifyPeer returns an empty error both for the exact path
// and for the same path with "." in it.
TEST(DesktopPeer, ImageChecks) {
  // A private copy of a program, so the test may replace it under the running process.
  fs::path dir = fs::temp_directory_path() / ("kelvor-peer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path exe = dir / "KelvorDesktop-0011223344556677.exe";
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  Child running(exe.string());
  ASSERT_GT(running.pid, 0);
  // posix_spawn returns once the child has the new image.
  EXPECT_FALSE(VerifyPeer(running.pid, exe.string()));
  EXPECT_FALSE(VerifyPeer(running.pid, (dir / "." / exe.filename()).string()));
  auto path = ProcessPath(running.pid);
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(samePath(*path, exe.string()));
  EXPECT_TRUE(SameSession(running.pid));

  // Another file with the same content elsewhere is not the expected file.
  fs::path twin = dir / "twin.exe";
  fs::copy_file(exe, twin);
  // The twin's path differs from the running image's path, so it is refused whatever its content.
  EXPECT_TRUE(VerifyPeer(running.pid, twin.string()).sameAs(kExecutableMismatch()));

  // Replaced on disk after the process started: the path matches, the file does not.
  fs::path other = dir / "other.exe";
  fs::copy_file("/bin/true", other);
  // The rename puts another file at the path. /proc now shows the running image with a "
  // (deleted)" suffix, and the file at the path has a different identity.
  fs::rename(other, exe);
  EXPECT_TRUE(VerifyPeer(running.pid, exe.string()).sameAs(kExecutableMismatch()));

  // A process that does not exist.
  EXPECT_TRUE(VerifyPeer(0, exe.string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvor::desktopbridge
