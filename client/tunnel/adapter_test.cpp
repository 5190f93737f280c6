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

// This process runs as root: a library that an ordinary user could change, or swap by renaming
// inside a folder they may write, is refused before it is loaded; the same library in a folder
// of the administrators loads.
TEST_F(AdapterLibraryTest, LoaderRefusesALibraryOthersCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    unsigned folderMode;
    uid_t folderOwner;
    unsigned fileMode;
    uid_t fileOwner;
    bool link;
    const char* refusal;  // nullptr: loads
  } cases[] = {
      {"administrators' library", 0755, 0, 0644, 0, false, nullptr},
      {"owned by another user", 0755, 0, 0644, nobody, false, "owned by user 65534"},
      {"writable by everyone", 0755, 0, 0666, 0, false, "writable by other users"},
      {"writable by the group", 0755, 0, 0664, 0, false, "writable by other users"},
      {"folder of another user", 0755, nobody, 0644, 0, false, "may be changed by other users"},
      {"folder writable by all", 0777, 0, 0644, 0, false, "may be changed by other users"},
      {"link to the library", 0755, 0, 0644, 0, true, "Too many levels of symbolic links"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = root.string() + "/lib" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::string real = dir + "/real.dll";
    ASSERT_FALSE(platform::writeThenRename(real, carriedDLL(), c.fileMode));
    ASSERT_EQ(::chown(real.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chmod(real.c_str(), c.fileMode), 0);
    std::string path = dir + "/" + kAdapterLibraryName;
    if (c.link) {
      ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(real.c_str(), path.c_str()), 0);
    }
    ASSERT_EQ(::chown(dir.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.folderMode), 0);
    auto lib = loadAdapterLibrary(dir);
    if (!c.refusal) {
      ASSERT_TRUE(lib.ok()) << lib.error().message();
      EXPECT_EQ((*lib)->version, KELVOR_WG_VERSION);
      continue;
    }
    ASSERT_FALSE(lib.ok());
    EXPECT_NE(lib.error().message().find(c.refusal), std::string::npos) << lib.error().message();
  }
}

}  // namespace
}  // namespace kelvor::tunnel
