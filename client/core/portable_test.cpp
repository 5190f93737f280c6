#include "client/core/portable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "client/core/testenv.h"
#include "internal/base/encoding.h"

namespace kelvor::core {
namespace {

namespace fs = std::filesystem;

using ::kelvor::core::testing::slurp;

struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Nothing but the target may be left in the folder: no temporary file of a failed write.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PortableWriter : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the protected owner is root";
    machine = root / "programdata" / "KelvorPortable";
    fs::create_directories(root / "programdata");
  }
  fs::path machine;
};

TEST_F(PortableWriter, WritesProtectedFilesAndReplacesWhatWasThere) {
  const fs::path target = machine / "runtime" / "x.bin";
  ASSERT_FALSE(securePortableDirectory(machine.string()));
  ASSERT_FALSE(writeProtectedPortableFile(target.string(), "first", sha256Hex("first")));
  EXPECT_EQ(slurp(target), "first");
  for (const fs::path& p : {machine, machine / "runtime", target}) {
    SCOPED_TRACE(p.string());
    struct stat st = statOf(p);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  auto before = statOf(target);
  ASSERT_FALSE(writeProtectedPortableFile(target.string(), "second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_NE(statOf(target).st_ino, before.st_ino);  // a new file, renamed over the old one
  EXPECT_EQ(namesIn(machine / "runtime"), std::vector<std::string>{"x.bin"});
}

TEST_F(PortableWriter, ContentOfTheWrongDigestNeverReplacesTheTarget) {
  const fs::path target = machine / "engine.exe";
  ASSERT_FALSE(writeProtectedPortableFile(target.string(), "good"));
  Error err = writeProtectedPortableFile(target.string(), "evil", sha256Hex("good"));
  EXPECT_EQ(err.message(), kPortableIntegrity);
  EXPECT_EQ(slurp(target), "good");
  EXPECT_EQ(namesIn(machine), std::vector<std::string>{"engine.exe"});
}

// A source that fails half way leaves the target as it was and no temporary file.
TEST_F(PortableWriter, FailingSourceLeavesNothingBehind) {
  const fs::path target = machine / "Kelvor.conf.dpapi";
  ASSERT_FALSE(writeProtectedPortableFile(target.string(), "old"));
  int calls = 0;
  Error err = writeProtectedPortableStream(
      target.string(),
      [&](char* buf, size_t n) -> Result<size_t> {
        if (calls++ > 0) return Error::make("read source: gone");
        buf[0] = 'x';
        return std::min<size_t>(n, 1);
      },
      "");
  EXPECT_EQ(err.message(), "read source: gone");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(namesIn(machine), std::vector<std::string>{"Kelvor.conf.dpapi"});
}

// Whatever was planted where the writer writes is refused and left untouched, and so is what
// it points to.
TEST_F(PortableWriter, PlantedLinksAndOddTargetsAreRefused) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  const fs::path victim = outside / "victim";
  { std::ofstream(victim) << "keep"; }
  ::chmod(victim.c_str(), 0644);

  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& target)> plant;
    std::string want;  // the error; a leading '*' means "starts with"
  } cases[] = {
      {"symbolic link at the target",
       [&](const fs::path&, const fs::path& t) { fs::create_symlink(victim, t); },
       "*Portable runtime file is not a regular file: "},
      {"hard link at the target",
       [&](const fs::path&, const fs::path& t) { fs::create_hard_link(victim, t); },
       kPortableHardLink},
      {"folder at the target", [&](const fs::path&, const fs::path& t) { fs::create_directory(t); },
       "*Portable runtime file is not a regular file: "},
      {"the folder is a link",
       [&](const fs::path& f, const fs::path&) { fs::create_directory_symlink(outside, f); },
       kPortableFolderIsLink},
      {"a folder above is a link",
       [&](const fs::path& f, const fs::path&) {
         fs::create_directory_symlink(outside, f.parent_path());
       },
       kPortableLinkInPath},
      {"a file where a folder above should be",
       [&](const fs::path& f, const fs::path&) { std::ofstream(f.parent_path()) << "x"; },
       kPortableLinkInPath},
  };
  ASSERT_FALSE(securePortableDirectory(machine.string()));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = machine / ("case" + std::to_string(n++));
    ASSERT_FALSE(securePortableDirectory(base.string()));
    const fs::path folder = base / "sub" / "runtime";
    const fs::path target = folder / "Kelvor-Portable.exe";
    if (std::string(c.name).find("above") == std::string::npos) {
      ASSERT_FALSE(securePortableDirectory((base / "sub").string()));
      if (std::string(c.name) != "the folder is a link") {
        ASSERT_FALSE(securePortableDirectory(folder.string()));
      }
    }
    c.plant(folder, target);
    Error err = writeProtectedPortableFile(target.string(), "payload");
    if (c.want[0] == '*') {
      EXPECT_EQ(err.message().rfind(c.want.substr(1), 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(statOf(victim).st_mode & 07777, 0644u);
    EXPECT_EQ(namesIn(outside), std::vector<std::string>{"victim"});
  }
}

// A machine folder left with loose permissions, even one another user took over, is given
// back its protected owner and access list before anything is written into it.
TEST_F(PortableWriter, LooseFolderIsProtectedAgain) {
  fs::create_directories(machine / "runtime");
  for (const fs::path& p : {machine, machine / "runtime"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
  }
  // Nothing goes below a folder another user may change...
  EXPECT_EQ(writeProtectedPortableFile((machine / "runtime" / "f").string(), "data").message(),
            "Portable runtime path may be changed by other users: " + machine.string());
  EXPECT_FALSE(fs::exists(machine / "runtime" / "f"));
  // ...until it is prepared again, as every use of the machine folder starts.
  ASSERT_FALSE(securePortableDirectory(machine.string()));
  ASSERT_FALSE(writeProtectedPortableFile((machine / "runtime" / "f").string(), "data"));
  for (const fs::path& p : {machine, machine / "runtime"}) {
    SCOPED_TRACE(p.string());
    struct stat st = statOf(p);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// The folders above the machine folder must exist and be closed to other users: one that an
// ordinary user may write lets them move the machine folder away and put their own in place.
TEST_F(PortableWriter, FoldersAboveMustBeTheAdministrators) {
  EXPECT_FALSE(
      securePortableDirectory((root / "missing" / "KelvorPortable").string()).message().empty());
  const fs::path open = root / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(securePortableDirectory((open / "KelvorPortable").string()).message(),
            "Portable runtime path may be changed by other users: " + open.string());
  EXPECT_FALSE(fs::exists(open / "KelvorPortable"));
  // A sticky folder such as /tmp keeps what root put there.
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  EXPECT_FALSE(securePortableDirectory((open / "KelvorPortable").string()));
}

}  // namespace
}  // namespace kelvor::core
