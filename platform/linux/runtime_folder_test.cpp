// Root's private folders when the session gives no runtime folder: where only root can create
// anything, so another user cannot make them first in /tmp and keep the program out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/pipe.h"
#include "platform/single_instance.h"

namespace kelvor::platform {
namespace {

TEST(RuntimeFolderTest, RootsFoldersAreNotInTheSharedTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's folders";
  std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  struct stat before {};
  bool existed = ::lstat("/run/kelvor", &before) == 0;
  auto dir = privateRuntimeDir();
  if (!saved.empty()) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, "/run/kelvor");
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  if (!existed) ::rmdir(dir->c_str());

  struct stat run {};
  if (::lstat("/run/user/0", &run) != 0) {
    EXPECT_EQ(pipeFolder(0), "/run/kelvor-pipes");
  }
  EXPECT_EQ(pipeFolder(0).rfind("/tmp/", 0), std::string::npos);
}

}  // namespace
}  // namespace kelvor::platform
