// The process list's test for a process that has ended: while it runs, once it is a zombie
// nobody has reaped yet, and once it is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/process_list.h"

extern char** environ;

namespace kelvor::platform {
namespace {

TEST(ProcessList, EndedCoversZombiesAndGoneProcesses) {
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  ProcessList& list = systemProcessList();
  EXPECT_FALSE(list.ended(static_cast<ProcessId>(pid)));
  EXPECT_TRUE(list.imagePath(static_cast<ProcessId>(pid)).ok());

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Wait for the zombie without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(list.ended(static_cast<ProcessId>(pid)));
  EXPECT_FALSE(list.imagePath(static_cast<ProcessId>(pid)).ok());

  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_TRUE(list.ended(static_cast<ProcessId>(pid)));
}

}  // namespace
}  // namespace kelvor::platform
