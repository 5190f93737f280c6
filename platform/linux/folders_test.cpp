/*
 * Tests how localAppDataDir and roamingAppDataDir choose their folders from HOME, LOCALAPPDATA and
 * APPDATA, and how they fall back to the home folder in the user database. setVars changes the
 * process environment, so each case sets or clears all three variables before it calls the
 * functions. A second test runs only as root. It forks a child that takes on a user id the
 * database does not know, then checks that both folders come back empty, that userDataProtection
 * refuses to protect data, and that nothing is written to the working folder.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/protect.h"

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;

// Sets or clears the variables the per-user folders follow.
void setVars(const char* home, const char* local, const char* roaming) {
  // A null value removes the variable, so a case can tell "unset" apart from "set to empty".
  auto put = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  put("HOME", home);
  put("LOCALAPPDATA", local);
  put("APPDATA", roaming);
}

TEST(FoldersTest, PerUserFoldersFallBackToTheUserDatabase) {
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  std::string dbHome = pw->pw_dir;
  // With HOME "/h" and the other two unset, the expected folders are "/h/.local/share" and
  // "/h/.config".
  struct Case {
    const char* name;
    const char* home;
    const char* local;
    const char* roaming;
    std::string wantLocal, wantRoaming;
  } cases[] = {
      {"variables", "/h", "/l", "/r", "/l", "/r"},
      {"home only", "/h", nullptr, nullptr, "/h/.local/share", "/h/.config"},
      {"nothing set", nullptr, nullptr, nullptr, dbHome + "/.local/share", dbHome + "/.config"},
      {"empty home", "", nullptr, nullptr, dbHome + "/.local/share", dbHome + "/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setVars(c.home, c.local, c.roaming);
    EXPECT_EQ(localAppDataDir(), c.wantLocal);
    EXPECT_EQ(roamingAppDataDir(), c.wantRoaming);
  }
}

// A user without a home folder anywhere: the per-user folders are unknown, and nothing ends up
// in the folder the process happens to run in.
TEST(FoldersTest, UnknownUserHasNoPerUserFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user the database does not know";
  // Counting up from 54321 until getpwuid finds no entry gives an id with no home folder anywhere.
  uid_t stranger = 54321;
  while (::getpwuid(stranger)) stranger++;
  fs::path cwd = fs::temp_directory_path() / ("kelvor-nohome-" + std::to_string(::getpid()));
  fs::create_directories(cwd);
  ::chmod(cwd.c_str(), 0777);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setVars(nullptr, nullptr, nullptr);
    // The folder is made writable by everyone, so a file written by mistake relative to it would
    // still land there and fail the check below.
    if (::chdir(cwd.c_str()) != 0 || ::setresuid(stranger, stranger, stranger) != 0) _exit(10);
    // Exit codes 10 to 13 name the step that failed; the parent reads them back through
    // WEXITSTATUS.
    if (!localAppDataDir().empty()) _exit(11);
    if (!roamingAppDataDir().empty()) _exit(12);
    if (userDataProtection().protect(Bytes{1, 2, 3}).ok()) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A file left here means a path was built relative to the working folder.
  EXPECT_TRUE(fs::is_empty(cwd));
  fs::remove_all(cwd);
}

}  // namespace
}  // namespace kelvor::platform
