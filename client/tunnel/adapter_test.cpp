#include "client/tunnel/adapter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "client/core/files.h"
#include "client/core/testenv.h"
#include "platform/fileio.h"

namespace kelvor::tunnel {
namespace {

class AdapterLibraryTest : public core::testing::TempRoot {};

TEST_F(AdapterLibraryTest, EnsureWritesOnlyWhatDiffersAndTheCopyLoads) {
  std::string dir = root.string();
  std::string path = dir + "/wireguard.dll";
  ASSERT_GT(carriedDLL().size(), 1000u);
  ASSERT_FALSE(ensureDLL(dir));
  EXPECT_TRUE(core::sameFile(path, carriedDLL()));

  // An identical file is left as it is: same inode, same time stamp.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_FALSE(ensureDLL(dir));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A different one is replaced.
  ASSERT_FALSE(platform::writeThenRename(path, "old library", 0644));
  ASSERT_FALSE(ensureDLL(dir));
  EXPECT_TRUE(core::sameFile(path, carriedDLL()));

  auto lib = loadAdapterLibrary(dir);
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  EXPECT_EQ((*lib)->version, KELVOR_WG_VERSION);
  // No adapter: reading fails with a reason, never a zero reading.
  auto stats = readPeerStats(**lib, dir);
  ASSERT_FALSE(stats.ok());
  EXPECT_NE(stats.error().message().find("open adapter"), std::string::npos);
}

// A device that takes the connection and never answers: the reading gives up with a reason
// instead of holding its caller (the monitor) for ever.
TEST_F(AdapterLibraryTest, SilentAdapterSocketEndsTheReadingWithAReason) {
  std::string dir = root.string();
  ASSERT_FALSE(ensureDLL(dir));
  auto lib = loadAdapterLibrary(dir);
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = adapterSocketPath(dir, "Kelvor");
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto stats = readPeerStats(**lib, dir);  // the kernel accepts into the backlog
  ::close(fd);
  ASSERT_FALSE(stats.ok());
  EXPECT_NE(stats.error().message().find("no answer"), std::string::npos)
      << stats.error().message();
}

}  // namespace
}  // namespace kelvor::tunnel
