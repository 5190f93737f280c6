/*
 * Checks that writeThenRename and replaceFileDurably give files exactly the requested mode under
 * several umasks, and that they leave no temporary files behind.
 */
#include "platform/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;

// The mode asked for is the mode the file gets, whatever the process umask says.
TEST(FileIOTest, WritesGetTheIntendedModeUnderAnyUmask) {
  fs::path dir = fs::temp_directory_path() / ("kelvor-fileio-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    mode_t umask;
    unsigned mode;
  } cases[] = {{077, 0644}, {0, 0600}, {022, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode_t old = ::umask(c.umask);
    std::string a = (dir / "a").string(), b = (dir / "b").string();
    Error e1 = writeThenRename(a, "x", c.mode);
    Error e2 = replaceFileDurably(b, "y", ".b-", ".tmp", c.mode);
    ::umask(old);
    ASSERT_FALSE(e1) << e1.message();
    ASSERT_FALSE(e2) << e2.message();
    for (const auto& p : {a, b}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << p;
    }
  }
  // Only a and b may remain; a temporary file left by either helper would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvor::platform
