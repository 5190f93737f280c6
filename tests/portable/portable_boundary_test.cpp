// An ordinary user owns the folder a portable copy was unpacked into and runs it there; an
// administrator starts it. Whatever the user does in that folder, the tunnel service runs a
// staged copy they cannot touch, and the files the program writes there never lead it to
// change a file outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "client/core/portable.h"
#include "client/core/testenv.h"
#include "client/desktop/carried.h"
#include "client/tunnel/staging.h"
#include "tests/portable/as_user.h"

namespace kelvor {
namespace {

namespace fs = std::filesystem;

using testlab::asOrdinaryUser;
using testlab::errnoOf;
using testlab::kOrdinaryUser;

using ::kelvor::core::testing::slurp;

class PortableBoundary : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The temporary root itself is root's; the user reaches their folder through it.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    fs::create_directories(root / "programdata");
    ASSERT_EQ(::chmod((root / "programdata").c_str(), 0755), 0);
    machine = root / "programdata" / "KelvorPortable";
    usb = root / "usb";
    fs::create_directories(usb);
    exe = usb / "Kelvor-Portable.exe";
    std::ofstream(exe, std::ios::binary) << "portable build";
    for (const fs::path& p : {usb, exe})
      ASSERT_EQ(::chown(p.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    outside = root / "outside";
    fs::create_directories(outside);
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    victim = outside / "secret";
    std::ofstream(victim) << "root's";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  }
  fs::path machine, usb, exe, outside, victim;
};

TEST_F(PortableBoundary, UserCannotChangeWhatTheServiceRuns) {
  auto staged = tunnel::stagePortableServiceAt(exe.string(), machine.string());
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  const fs::path folder = fs::path(*staged).parent_path();
  const std::string dll = (folder / "wireguard.dll").string();
  const std::string before = slurp(*staged);

  // The user's own folder is theirs: the check that the child really acts as that user.
  EXPECT_EQ(asOrdinaryUser([&] { return errnoOf(::rename(exe.c_str(), (usb / "moved").c_str())); }),
            0);
  ASSERT_EQ(asOrdinaryUser([&] { return errnoOf(::rename((usb / "moved").c_str(), exe.c_str())); }),
            0);

  struct Attempt {
    const char* name;
    std::function<int()> run;
  } attempts[] = {
      {"write the staged program",
       [&] {
         int fd = ::open(staged->c_str(), O_WRONLY);
         return fd < 0 ? errno : 0;
       }},
      {"write the staged library",
       [&] {
         int fd = ::open(dll.c_str(), O_WRONLY);
         return fd < 0 ? errno : 0;
       }},
      {"read the staged program",
       [&] {
         int fd = ::open(staged->c_str(), O_RDONLY);
         return fd < 0 ? errno : 0;
       }},
      {"change the program's mode", [&] { return errnoOf(::chmod(staged->c_str(), 0777)); }},
      {"remove the program", [&] { return errnoOf(::unlink(staged->c_str())); }},
      {"move the digest folder",
       [&] { return errnoOf(::rename(folder.c_str(), (machine / "x").c_str())); }},
      {"plant a file beside it",
       [&] {
         int fd = ::open((folder / "evil.dll").c_str(), O_WRONLY | O_CREAT, 0644);
         return fd < 0 ? errno : 0;
       }},
      {"plant a link for the configuration",
       [&] { return errnoOf(::symlink(victim.c_str(), (machine / "Kelvor.conf.dpapi").c_str())); }},
      {"move the machine folder",
       [&] { return errnoOf(::rename(machine.c_str(), (root / "programdata" / "y").c_str())); }},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    int err = asOrdinaryUser(a.run);
    EXPECT_TRUE(err == EACCES || err == EPERM) << std::strerror(err);
  }
  EXPECT_EQ(slurp(*staged), before);

  // Another program under the user's file name is staged as what it is, in a folder of its own
  // digest: the copy the earlier build runs is never replaced by it.
  ASSERT_EQ(asOrdinaryUser([&] {
              std::ofstream(exe, std::ios::binary | std::ios::trunc) << "user's program";
              return 0;
            }),
            0);
  auto other = tunnel::stagePortableServiceAt(exe.string(), machine.string());
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_NE(*other, *staged);
  EXPECT_EQ(slurp(*staged), before);
}

// The companion goes into "desktop" beside the portable copy, inside the user's folder.
// Whatever the user put there, the program never changes a file outside: a "desktop" link and
// a "desktop" folder of the user's are refused, and a companion name planted as a link in the
// program's own folder is replaced, not followed.
TEST_F(PortableBoundary, CompanionFolderCannotReachOutside) {
  const fs::path desktop = usb / "desktop";
  const std::string gz(desktop::carriedDesktop());
  ASSERT_FALSE(gz.empty());
  auto expectVictimUntouched = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(slurp(victim), "root's");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
  };

  // 1. "desktop" is the user's link to a folder outside.
  ASSERT_EQ(asOrdinaryUser([&] { return errnoOf(::symlink(outside.c_str(), desktop.c_str())); }),
            0);
  auto got = desktop::ensureDesktopBinary(gz, desktop.string());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("not a folder of its own"), std::string::npos)
      << got.error().message();
  expectVictimUntouched();

  // 2. "desktop" is the user's own folder, holding the companion's name as a link outside.
  ASSERT_EQ(asOrdinaryUser([&] { return errnoOf(::unlink(desktop.c_str())); }), 0);
  ASSERT_EQ(asOrdinaryUser([&] { return errnoOf(::mkdir(desktop.c_str(), 0755)); }), 0);
  auto placed = desktop::ensureDesktopBinary(gz, (root / "scratch" / "desktop").string());
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  const std::string name = fs::path(placed->path).filename();
  ASSERT_EQ(
      asOrdinaryUser([&] { return errnoOf(::symlink(victim.c_str(), (desktop / name).c_str())); }),
      0);
  got = desktop::ensureDesktopBinary(gz, desktop.string());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("not by the administrators"), std::string::npos)
      << got.error().message();
  expectVictimUntouched();

  // 3. The program's own folder: the companion is written with its mode from the start.
  fs::remove_all(desktop);
  got = desktop::ensureDesktopBinary(gz, desktop.string());
  ASSERT_TRUE(got.ok()) << got.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(got->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  // A link that root itself left under the companion's name (an older program's doing) is
  // replaced by the file, never followed.
  fs::remove(got->path);
  fs::create_symlink(victim, got->path);
  ASSERT_TRUE(desktop::ensureDesktopBinary(gz, desktop.string()).ok());
  ASSERT_EQ(::lstat(got->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  expectVictimUntouched();
  // The user cannot put anything into the program's folder.
  EXPECT_EQ(asOrdinaryUser([&] {
              int fd = ::open((desktop / "KelvorDesktop-0000000000000000.exe").c_str(),
                              O_WRONLY | O_CREAT, 0755);
              return fd < 0 ? errno : 0;
            }),
            EACCES);
}

}  // namespace
}  // namespace kelvor
