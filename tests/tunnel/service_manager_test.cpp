// The Linux service manager with real detached processes: the life cycle of a service, deletion
// while it runs, exit codes (clean, service-specific, killed), access rights and the command
// line rules.
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path holds a space ("service body"), so every command line built from it must quote it.
const std::string kBody = std::string(KELVOR_BINARY_DIR) + "/tests/service body";

// Each test needs root and gets a fresh /tmp directory holding the Services folder, with a manager
// connected with all rights.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager needs root";
    char tmpl[] = "/tmp/kelvor-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A service's state lives under this folder by name; DeleteWhileRunning checks that
    // dir/Services/marked is gone.
    control = newServiceControl(dir + "/Services");
    auto m = control->connect(ManagerAccess::kAll);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr = std::move(*m);
  }
  void TearDown() override {
    // Kills every process id waitFor ever saw, since the stubborn bodies never end by themselves.
    for (uint32_t pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (!dir.empty()) fs::remove_all(dir);
  }

  // The command line is the quoted body followed by each argument quoted. On failure it records
  // the error and returns nullptr, so callers ASSERT_TRUE the result.
  std::unique_ptr<Service> create(const std::string& name, const std::vector<std::string>& args) {
    ServiceDefinition def;
    def.name = name;
    def.displayName = "Test " + name;
    def.dependencies = {"Nsi", "TcpIp"};
    def.commandLine = quoteArgument(kBody);
    for (const auto& a : args) def.commandLine += " " + quoteArgument(a);
    auto s = mgr->create(def);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Waits (up to 10 s) until the service reaches the state; returns the last status.
  ServiceStatus waitFor(Service& s, ServiceState want) {
    ServiceStatus last;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto st = s.query();
      if (!st.ok()) {
        ADD_FAILURE() << st.error().message();
        return last;
      }
      last = *st;
      if (last.processId) started.insert(last.processId);
      if (last.state == want) return last;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "state " << static_cast<int>(want) << " not reached";
    return last;
  }

  std::string dir;
  std::unique_ptr<ServiceControl> control;
  std::unique_ptr<ServiceManager> mgr;
  std::set<uint32_t> started;
};

TEST_F(ServiceManagerTest, LifeCycleWithCleanStop) {
  // The body's path holds a space, so the command line must be quoted to start at all.
  ASSERT_TRUE(fs::exists(kBody));
  auto svc = create("WireGuardTunnel$Test", {"run"});
  ASSERT_TRUE(svc);
  auto def = svc->definition();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
  // create never sets startType, so a definition read back reports demand start.
  EXPECT_EQ(def->startType, StartType::kDemand);
  EXPECT_EQ(svc->query()->state, ServiceState::kStopped);

  ASSERT_FALSE(svc->start());
  ServiceStatus running = waitFor(*svc, ServiceState::kRunning);
  EXPECT_NE(running.processId, 0u);
  // A second start while running is refused with "already running".
  EXPECT_TRUE(isError(svc->start(), systemError(kErrServiceAlreadyRunning)));

  // stop returns straight away with StopPending; the stopped state has to be polled for.
  auto left = svc->stop();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->state, ServiceState::kStopPending);
  ServiceStatus stopped = waitFor(*svc, ServiceState::kStopped);
  // The body returned 0 after the stop control, so both exit codes are zero.
  EXPECT_EQ(stopped.win32ExitCode, 0u);
  EXPECT_EQ(stopped.serviceExitCode, 0u);
  // Stopping a service that is already stopped reports "not active".
  EXPECT_TRUE(isError(svc->stop().error(), systemError(kErrServiceNotActive)));

  ASSERT_FALSE(svc->remove());
  EXPECT_EQ(systemErrorCode(mgr->open("WireGuardTunnel$Test", ServiceAccess::kAll).error()),
            kErrServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, DeleteWhileRunningMarksItUntilTheProcessEnds) {
  auto svc = create("marked", {"run"});
  ASSERT_TRUE(svc);
  ASSERT_FALSE(svc->start());
  waitFor(*svc, ServiceState::kRunning);

  // Removing a running service only marks it. A second remove, and a create under the same name,
  // both report "marked for delete", while open still succeeds.
  ASSERT_FALSE(svc->remove());
  EXPECT_EQ(systemErrorCode(svc->remove()), kErrServiceMarkedForDelete);
  ServiceDefinition again;
  again.name = "marked";
  again.commandLine = quoteArgument(kBody);
  EXPECT_EQ(systemErrorCode(mgr->create(again).error()), kErrServiceMarkedForDelete);
  EXPECT_TRUE(mgr->open("marked", ServiceAccess::kQueryStatus).ok());  // still there

  ASSERT_TRUE(svc->stop().ok());
  auto end = std::chrono::steady_clock::now() + 10s;
  Error gone;
  // Polls for up to 10 s until open fails. The deletion completes only after the stopped body's
  // process has ended.
  while (std::chrono::steady_clock::now() < end) {
    auto opened = mgr->open("marked", ServiceAccess::kQueryStatus);
    if (!opened.ok()) {
      gone = opened.error();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(systemErrorCode(gone), kErrServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(dir + "/Services/marked"));
}

TEST_F(ServiceManagerTest, ExitCodes) {
  // "fail 4" returns 4 from the service function without reporting running. The manager reports
  // this as a service-specific error carrying 4.
  auto failing = create("fails", {"fail", "4"});
  ASSERT_TRUE(failing);
  ASSERT_FALSE(failing->start());
  ServiceStatus st = waitFor(*failing, ServiceState::kStopped);
  EXPECT_EQ(st.win32ExitCode, kErrServiceSpecificError);
  EXPECT_EQ(st.serviceExitCode, 4u);

  // A body that dies without reporting is stopped with an exit code of its own.
  auto killed = create("killed", {"stubborn"});
  ASSERT_TRUE(killed);
  ASSERT_FALSE(killed->start());
  ServiceStatus running = waitFor(*killed, ServiceState::kRunning);
  // SIGKILL goes to the body directly, with no stop control, so the manager sees a process that
  // ended without reporting.
  ASSERT_EQ(::kill(static_cast<pid_t>(running.processId), SIGKILL), 0);
  st = waitFor(*killed, ServiceState::kStopped);
  EXPECT_EQ(st.win32ExitCode, kErrProcessAborted);
  EXPECT_EQ(st.serviceExitCode, 0u);
  // Once the service is stopped it no longer reports a process id.
  EXPECT_EQ(st.processId, 0u);
}

// A body that ignores the stop control is ended by kill, and so is what it started.
TEST_F(ServiceManagerTest, KillEndsABodyThatIgnoresTheStopAndItsChildren) {
  std::string childFile = dir + "/child.pid";
  auto svc = create("stubborn", {"stubborn-family", childFile});
  ASSERT_TRUE(svc);
  // kill on a service that was never started reports "not active".
  EXPECT_EQ(systemErrorCode(svc->kill()), kErrServiceNotActive);
  ASSERT_FALSE(svc->start());
  waitFor(*svc, ServiceState::kRunning);
  // The body ignores the stop, so the service stays StopPending until kill.
  auto pending = svc->stop();
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->state, ServiceState::kStopPending);
  pid_t child = 0;
  // The body writes this file before runAsService starts, so the file is complete by the time the
  // service is running.
  std::ifstream(childFile) >> child;
  ASSERT_GT(child, 0);
  ASSERT_FALSE(svc->kill());
  ServiceStatus st = waitFor(*svc, ServiceState::kStopped);
  EXPECT_EQ(st.win32ExitCode, kErrProcessAborted);
  // The child was in the body's group: gone, or a zombie waiting for its new parent.
  auto alive = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  // Allows up to 500 × 10 ms = 5 s for the child to go.
  for (int i = 0; i < 500 && alive(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
}

TEST_F(ServiceManagerTest, MissingServicesProgramsAndRights) {
  EXPECT_EQ(systemErrorCode(mgr->open("absent", ServiceAccess::kQueryStatus).error()),
            kErrServiceDoesNotExist);
  // A name that holds a path part is reported as not existing.
  EXPECT_EQ(systemErrorCode(mgr->open("../escape", ServiceAccess::kQueryStatus).error()),
            kErrServiceDoesNotExist);

  ServiceDefinition def;
  def.name = "noprogram";
  def.commandLine = quoteArgument(dir + "/does not exist") + " /service";
  auto svc = mgr->create(def);
  ASSERT_TRUE(svc.ok());
  // create accepts a missing program, and only start fails, with "file not found"; the state stays
  // stopped.
  Error startErr = (*svc)->start();
  EXPECT_EQ(systemErrorCode(startErr), kErrFileNotFound) << startErr.message();
  EXPECT_EQ((*svc)->query()->state, ServiceState::kStopped);
  // A second create under an existing name is refused even though the first never ran.
  EXPECT_EQ(systemErrorCode(mgr->create(def).error()), kErrServiceExists);

  auto queryOnly = mgr->open("noprogram", ServiceAccess::kQueryStatus);
  ASSERT_TRUE(queryOnly.ok());
  EXPECT_TRUE((*queryOnly)->query().ok());
  // A handle opened for query only can query but not remove.
  EXPECT_EQ(systemErrorCode((*queryOnly)->remove()), kErrAccessDenied);
  auto connectOnly = control->connect(ManagerAccess::kConnect);
  ASSERT_TRUE(connectOnly.ok());
  // A manager connected with connect rights only can neither open with all rights nor create.
  EXPECT_EQ(systemErrorCode((*connectOnly)->open("noprogram", ServiceAccess::kAll).error()),
            kErrAccessDenied);
  EXPECT_EQ(systemErrorCode((*connectOnly)->create(def).error()), kErrAccessDenied);
}

TEST(CommandLineTest, QuotingRoundTrips) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\Program Files\\Kelvor\\Kelvor.exe", "\"C:\\Program Files\\Kelvor\\Kelvor.exe\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"ends in slash\\", "\"ends in slash\\\\\""},
      {"a\\\\b", "a\\\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteArgument(c.arg), c.quoted);
    // Splitting must give back three pieces, which shows the quoted argument stayed one argument
    // between its neighbours and came back unchanged.
    auto back = splitCommandLine("prog " + quoteArgument(c.arg) + " /service");
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1], c.arg);
  }
}

}  // namespace
}  // namespace kelvor::platform
