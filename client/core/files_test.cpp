/*
 * Tests the file helpers and locations against a temporary root from TempRoot, under which the
 * expected folder paths lie. It checks atomic writes and copies for content, permissions and
 * leftover files, the digest helpers, the image of the test process, the location paths with and
 * without the environment variables, the installed-copy test, and, when run as root, that the
 * machine data folder is created for its owner and refused when it is tampered with.
 */
#include "client/core/files.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "internal/base/encoding.h"

namespace kelvor::core {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::TempRoot {
 protected:
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(FilesTest, AtomicWriteCopyAndDigests) {
  fs::path a = root / "a.json";
  ASSERT_FALSE(writeFileAtomic(a.string(), "first"));
  // A second write over an existing file must replace its content whole.
  ASSERT_FALSE(writeFileAtomic(a.string(), "second"));
  EXPECT_EQ(read(a), "second");
  // No temporary file is left beside the target after a successful write.
  EXPECT_FALSE(fs::exists(root / "a.json.tmp"));
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  fs::path b = root / "b.json";
  ASSERT_FALSE(copyFile(a.string(), b.string()));
  EXPECT_EQ(read(b), "second");
  EXPECT_FALSE(fs::exists(root / "b.json.new"));
  // A copy from a missing source fails and leaves the earlier target content as it was.
  Error err = copyFile((root / "missing").string(), b.string());
  EXPECT_TRUE(err);
  EXPECT_EQ(read(b), "second");

  FileDigest d = fileSHA256(a.string());
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.hex, sha256Hex("second"));
  FileDigest missing = fileSHA256((root / "missing").string());
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.hex, "");
  EXPECT_TRUE(sameFile(a.string(), "second"));
  // Content one byte shorter must give a different digest.
  EXPECT_FALSE(sameFile(a.string(), "secon"));
  // A missing file is never the same, not even as empty content.
  EXPECT_FALSE(sameFile((root / "missing").string(), ""));
}

// Names in the folder other than the expected ones: leftovers of a write.
std::vector<std::string> strayFiles(const fs::path& dir, std::set<std::string> expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Any name outside the expected set is reported, so an empty result means the write left
    // nothing behind.
    if (!expected.count(e.path().filename().string())) out.push_back(e.path().filename());
  }
  return out;
}

TEST_F(FilesTest, FailedRenameLeavesNothingBehind) {
  fs::path target = root / "dir";
  fs::create_directories(target / "inside");
  // Renaming a file over a non-empty folder fails, so the write reports an error, the folder and
  // its content stay, and no temporary file remains.
  EXPECT_TRUE(writeFileAtomic(target.string(), "x"));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(strayFiles(root, {"dir"}), std::vector<std::string>{});
  // A failed copy removes its ".new" file.
  fs::path src = root / "src";
  std::ofstream(src) << "data";
  // The copy's rename over the folder fails as well, and its ".new" file must be gone afterwards.
  EXPECT_TRUE(copyFile(src.string(), target.string()));
  EXPECT_FALSE(fs::exists(root / "dir.new"));
}

// Whatever already sits at the name an older writer used for its temporary file is neither
// followed nor reused: the target gets the new bytes with owner-only access and the obstacle
// stays as it was.
TEST_F(FilesTest, AtomicWriteIgnoresWhatSitsAtTheOldTemporaryName) {
  fs::path victim = root / "victim";
  struct Case {
    const char* name;
    bool link;
  } cases[] = {{"link to another file", true}, {"loose regular file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = root / "bridge.json";
    fs::remove(target);
    fs::remove(root / "bridge.json.tmp");
    { std::ofstream(victim, std::ios::trunc) << "victim"; }
    if (c.link) {
      // A link at the old temporary name that points at victim checks that the writer does not
      // write through it.
      fs::create_symlink(victim, root / "bridge.json.tmp");
    } else {
      std::ofstream(root / "bridge.json.tmp") << "stale";
      // A world-accessible stale file checks that the writer neither reuses it nor takes over its
      // permissions.
      fs::permissions(root / "bridge.json.tmp", fs::perms::all);
    }
    ASSERT_FALSE(writeFileAtomic(target.string(), "secret"));
    EXPECT_EQ(read(target), "secret");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read(victim), "victim");
    // The planted temporary name may still be there, but no other name may appear.
    EXPECT_EQ(strayFiles(root, {"bridge.json", "bridge.json.tmp", "victim"}),
              std::vector<std::string>{});
  }
}

TEST_F(FilesTest, ProcessImageOfThisProcess) {
  auto img = processImage(::getpid());
  ASSERT_TRUE(img.ok()) << img.error().message();
  // The path must equal the target of /proc/self/exe, and a zero wait must report that the running
  // process has not exited.
  EXPECT_EQ(img->path, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(img->handle.valid());
  EXPECT_FALSE(img->handle.waitExit(std::chrono::milliseconds(0)));
  // A process id with no process behind it must make the lookup fail.
  EXPECT_FALSE(processImage(0x7ffffff0).ok());
}

TEST_F(FilesTest, LocationsAndInstalledCopy) {
  EXPECT_EQ(userDataDir(), (root / "local/Kelvor").string());
  EXPECT_EQ(programData(), (root / "programdata/Kelvor").string());
  EXPECT_EQ(configPath(), (root / "programdata/Kelvor/Kelvor.conf.dpapi").string());
  EXPECT_EQ(installedExe(), (root / "programfiles/Kelvor/Kelvor.exe").string());
  // Without the variables the folders follow the user database's home folder.
  ::unsetenv("APPDATA");
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("HOME");
  // The expected paths come from the user database entry of the effective user.
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(stateDir(), std::string(pw->pw_dir) + "/.config/Kelvor");
  EXPECT_EQ(userDataDir(), std::string(pw->pw_dir) + "/.local/share/Kelvor");

  std::string inst = installedExe();
  struct Case {
    std::string path;
    bool installed;
  } cases[] = {
      {inst, true},
      {(root / "programfiles/KELVOR/kelvor.EXE").string(), true},
      {(root / "programfiles/Kelvor/./Kelvor.exe").string(), true},
      {(root / "programfiles/Kelvor/x/../Kelvor.exe").string(), true},
      {(root / "elsewhere/Kelvor.exe").string(), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isInstalledCopy(c.path), c.installed);
  }
  // installPathWithin needs a path strictly inside the folder: the folder itself, a sibling
  // sharing its name as a prefix and a path leaving through .. are all refused.
  EXPECT_TRUE(installPathWithin("/data/Kelvor", "/data/Kelvor/a/b"));
  EXPECT_FALSE(installPathWithin("/data/Kelvor", "/data/Kelvor"));
  EXPECT_FALSE(installPathWithin("/data/Kelvor", "/data/KelvorPortable/x"));
  EXPECT_FALSE(installPathWithin("/data/Kelvor", "/data/Kelvor/../x"));
}

// The machine data folder is the administrators' own: made owner-only, and refused when
// someone else owns it or a link stands in its place.
TEST_F(FilesTest, MachineDataFolderBelongsToTheAdministrators) {
  // Skipped unless running as root, since ensureDataDir creates the folder as root.
  if (::geteuid() != 0) GTEST_SKIP() << "the machine data folder is made by root";
  fs::create_directories(root / "programdata");  // the known folder always exists
  ASSERT_FALSE(ensureDataDir());
  // The created folder lets only its owner read, write and enter it.
  EXPECT_EQ(fs::status(programData()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_FALSE(ensureDataDir());  // an existing folder of its own is accepted

  fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"another owner", [&] { ASSERT_EQ(::chown(programData().c_str(), 4321, 4321), 0); }},
      {"link to a root folder",
       [&] {
         // Each planted change applies to whatever the previous case left; this one replaces the
         // folder with a link to a folder root owns.
         fs::remove_all(programData());
         fs::create_directory_symlink(elsewhere, programData());
       }},
      {"a file",
       [&] {
         // Here a regular file takes the folder's place.
         fs::remove_all(programData());
         std::ofstream(programData()) << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    Error err = ensureDataDir();
    EXPECT_TRUE(err);
    // Every refusal names the machine data folder in its message.
    EXPECT_NE(err.message().find(programData()), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace kelvor::core
