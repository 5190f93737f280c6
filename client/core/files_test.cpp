#include "client/core/files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  ASSERT_FALSE(writeFileAtomic(a.string(), "second"));
  EXPECT_EQ(read(a), "second");
  EXPECT_FALSE(fs::exists(root / "a.json.tmp"));
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  fs::path b = root / "b.json";
  ASSERT_FALSE(copyFile(a.string(), b.string()));
  EXPECT_EQ(read(b), "second");
  EXPECT_FALSE(fs::exists(root / "b.json.new"));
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
  EXPECT_FALSE(sameFile(a.string(), "secon"));
  EXPECT_FALSE(sameFile((root / "missing").string(), ""));
}

TEST_F(FilesTest, FailedRenameLeavesTheTemporaryFile) {
  fs::path target = root / "dir";
  fs::create_directories(target / "inside");
  EXPECT_TRUE(writeFileAtomic(target.string(), "x"));
  EXPECT_TRUE(fs::exists(root / "dir.tmp"));
  // A failed copy removes its ".new" file.
  fs::path src = root / "src";
  std::ofstream(src) << "data";
  EXPECT_TRUE(copyFile(src.string(), target.string()));
  EXPECT_FALSE(fs::exists(root / "dir.new"));
}

TEST_F(FilesTest, ProcessImageOfThisProcess) {
  auto img = processImage(::getpid());
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->path, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(img->handle.valid());
  EXPECT_FALSE(img->handle.waitExit(std::chrono::milliseconds(0)));
  EXPECT_FALSE(processImage(0x7ffffff0).ok());
}

TEST_F(FilesTest, LocationsAndInstalledCopy) {
  EXPECT_EQ(userDataDir(), (root / "local/Kelvor").string());
  EXPECT_EQ(programData(), (root / "programdata/Kelvor").string());
  EXPECT_EQ(configPath(), (root / "programdata/Kelvor/Kelvor.conf.dpapi").string());
  EXPECT_EQ(installedExe(), (root / "programfiles/Kelvor/Kelvor.exe").string());
  ::unsetenv("APPDATA");
  ::unsetenv("HOME");
  EXPECT_EQ(stateDir(), (root / "temp/Kelvor").string());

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
  EXPECT_TRUE(installPathWithin("/data/Kelvor", "/data/Kelvor/a/b"));
  EXPECT_FALSE(installPathWithin("/data/Kelvor", "/data/Kelvor"));
  EXPECT_FALSE(installPathWithin("/data/Kelvor", "/data/KelvorPortable/x"));
  EXPECT_FALSE(installPathWithin("/data/Kelvor", "/data/Kelvor/../x"));

  fs::create_directories(root / "programdata");  // the known folder always exists
  ASSERT_FALSE(ensureDataDir());
  EXPECT_EQ(fs::status(programData()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_FALSE(ensureDataDir());  // an existing folder is accepted
}

}  // namespace
}  // namespace kelvor::core
