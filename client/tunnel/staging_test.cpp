#include "client/tunnel/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/core/portable.h"
#include "client/core/testenv.h"
#include "client/tunnel/adapter.h"
#include "internal/base/encoding.h"

namespace kelvor::tunnel {
namespace {

namespace fs = std::filesystem;

using ::kelvor::core::testing::slurp;

class PortableStaging : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the protected owner is root";
    fs::create_directories(root / "programdata");
    machine = root / "programdata" / "KelvorPortable";
    // The portable copy lies in a folder of its own, as unpacked from its archive.
    fs::create_directories(root / "usb");
    exe = root / "usb" / "Kelvor-Portable.exe";
    write(exe, "portable build 1");
  }
  static void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  }
  fs::path machine, exe;
};

TEST_F(PortableStaging, EachBuildGetsItsDigestFolderWithItsOwnLibrary) {
  auto staged = stagePortableServiceAt(exe.string(), machine.string());
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  const fs::path folder = machine / "runtime" / sha256Hex("portable build 1");
  EXPECT_EQ(*staged, (folder / "Kelvor-Portable.exe").string());
  EXPECT_EQ(slurp(*staged), "portable build 1");
  EXPECT_EQ(slurp(folder / "wireguard.dll"), std::string(carriedDLL()));
  struct stat st {};
  ASSERT_EQ(::stat(staged->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // runnable by the service, by nobody else

  // The staged library is one the loader accepts.
  auto lib = loadAdapterLibrary(folder.string());
  EXPECT_TRUE(lib.ok()) << lib.error().message();

  // Another build: a folder beside the first, which stays.
  write(exe, "portable build 2");
  auto second = stagePortableServiceAt(exe.string(), machine.string());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second,
            (machine / "runtime" / sha256Hex("portable build 2") / "Kelvor-Portable.exe").string());
  EXPECT_EQ(slurp(*staged), "portable build 1");
}

// A staged copy or library changed on disk is written anew before the service uses it.
TEST_F(PortableStaging, AlteredCopiesAreReplacedBeforeUse) {
  auto staged = stagePortableServiceAt(exe.string(), machine.string());
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  const fs::path folder = fs::path(*staged).parent_path();
  write(*staged, "altered");
  write(folder / "wireguard.dll", "altered");
  auto again = stagePortableServiceAt(exe.string(), machine.string());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *staged);
  EXPECT_EQ(slurp(*again), "portable build 1");
  EXPECT_EQ(slurp(folder / "wireguard.dll"), std::string(carriedDLL()));
}

// A link planted in the staging folder is refused, and what it points to stays as it was.
TEST_F(PortableStaging, LinkPlantedAtTheStagedCopyIsRefused) {
  auto staged = stagePortableServiceAt(exe.string(), machine.string());
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  const fs::path victim = root / "victim";
  write(victim, "keep");
  fs::remove(*staged);
  fs::create_symlink(victim, *staged);
  auto again = stagePortableServiceAt(exe.string(), machine.string());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Portable runtime file is not a regular file: " + *staged);
  EXPECT_EQ(slurp(victim), "keep");
}

TEST_F(PortableStaging, OrdinaryBuildRunsTheGivenExecutable) {
  auto got = stagePortableService(exe.string());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, exe.string());
  EXPECT_FALSE(fs::exists(machine));
}

}  // namespace
}  // namespace kelvor::tunnel
