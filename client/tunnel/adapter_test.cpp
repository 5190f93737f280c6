#include "client/tunnel/adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace kelvor::tunnel
