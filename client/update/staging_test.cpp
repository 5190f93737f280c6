/*
 * Exercises the staging checks against a temporary programdata folder. A fresh build folder is
 * created and then accepted again. Each tampering case is applied to a newly created folder and
 * must give the same error with and without creation. Invalid or redirected data paths fail before
 * anything is created, and validateUpdateSecurity is driven directly with hand-built descriptors.
 */
#include "client/update/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/core/locations.h"
#include "client/core/testenv.h"

namespace kelvor::update {
namespace {

namespace fs = std::filesystem;
using platform::accessEntry;

// SetUp makes root/programdata before reading core::programData() into data, which errorOf passes
// to checkedUpdateDirectory; a test may overwrite data to try other paths.
class Staging : public core::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fs::create_directories(root / "programdata");
    data = core::programData();
  }
  // Returns the error text, or an empty string on success, so cases compare with EXPECT_EQ; the
  // defaults check build 14 without creating.
  std::string errorOf(int64_t build = 14, bool create = false) {
    auto r = checkedUpdateDirectory(data, build, create);
    return r.ok() ? "" : r.error().message();
  }
  std::string data;
};

TEST_F(Staging, CreatesProtectedFoldersAndAcceptsThemAgain) {
  auto dir = ensureUpdateDirectory(14);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, updateDirectory(14));
  // Only owner permissions are expected on a created folder; the group-writable case below shows
  // that any added write bit fails the check.
  EXPECT_EQ(fs::status(*dir).permissions(), fs::perms::owner_all);
  std::ofstream(fs::path(*dir) / "Kelvor.exe") << "x";
  EXPECT_TRUE(ensureUpdateDirectory(14).ok());
  // Error tests true only when it holds a failure, so EXPECT_FALSE here means the check passed and
  // EXPECT_TRUE below means it failed.
  EXPECT_FALSE(validateUpdateDirectory(14));
  // Checking alone creates nothing.
  EXPECT_FALSE(fs::exists(updateDirectory(15)));
  EXPECT_TRUE(validateUpdateDirectory(15));
  EXPECT_FALSE(fs::exists(updateDirectory(15)));
}

TEST_F(Staging, AttacksAreRefusedBeforeUse) {
  const std::string ordinary =
      "Update staging must contain only ordinary directories and single-link files.";
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> attack;
    std::string want;
  };
  const Case cases[] = {
      {"build folder is a symlink",
       [](const fs::path& dir) {
         // The link keeps the build folder's name but points at a sibling ending in -elsewhere, so
         // the path still resolves while the object check sees a link.
         fs::create_directories(dir.string() + "-elsewhere");
         fs::remove_all(dir);
         fs::create_directory_symlink(dir.string() + "-elsewhere", dir);
       },
       ordinary},
      {"updates folder is a symlink",
       [](const fs::path& dir) {
         fs::path updates = dir.parent_path();
         // The real updates folder is renamed and a link takes its place; the ancestor walk starts
         // above the data folder, so this gives the kind error rather than the redirection error.
         fs::rename(updates, updates.string() + "-real");
         fs::create_directory_symlink(updates.string() + "-real", updates);
       },
       ordinary},
      {"file is a symlink",
       [](const fs::path& dir) { fs::create_symlink("/etc/hostname", dir / "Kelvor.exe"); },
       ordinary},
      {"file is a hard link",
       [](const fs::path& dir) {
         std::ofstream(dir / "updater.exe") << "x";
         // The second name lives in the updates folder, outside the build folder, yet the file
         // inside now has two links and fails the single-link rule.
         fs::create_hard_link(dir / "updater.exe", dir.parent_path() / "planted");
       },
       ordinary},
      {"sub-folder", [](const fs::path& dir) { fs::create_directory(dir / "sub"); }, ordinary},
      {"build folder owned by another user",
       [](const fs::path& dir) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); },
       "Update staging owner is not trusted."},
      {"file owned by another user",
       [](const fs::path& dir) {
         std::ofstream(dir / "job.json") << "{}";
         // The file's new owner is expected to fail the owner check even though every folder above
         // it still passes.
         ASSERT_EQ(::chown((dir / "job.json").c_str(), 65534, 0), 0);
       },
       "Update staging owner is not trusted."},
      {"group-writable folder",
       [](const fs::path& dir) {
         // Adding group write is expected to appear as an allowed entry with write rights for a
         // SID that is not accepted.
         fs::permissions(dir, fs::perms::group_write, fs::perm_options::add);
       },
       "Update staging is writable by another account."},
      {"world-writable file",
       [](const fs::path& dir) {
         std::ofstream(dir / "Kelvor.exe") << "x";
         fs::permissions(dir / "Kelvor.exe", fs::perms::others_write, fs::perm_options::add);
       },
       "Update staging is writable by another account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a recreated programdata, so one case's damage does not carry into the
    // next.
    fs::remove_all(root / "programdata");
    fs::create_directories(root / "programdata");
    auto dir = ensureUpdateDirectory(14);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    c.attack(*dir);
    EXPECT_EQ(errorOf(14, false), c.want);
    // The same error is expected with create=true, so creating folders must not hide a bad object
    // already in place.
    EXPECT_EQ(errorOf(14, true), c.want);
  }
}

TEST_F(Staging, RedirectedOrInvalidPathsCreateNothing) {
  // Build 0 fails the build > 0 test before the data path is looked at.
  EXPECT_EQ(errorOf(0), "Invalid update staging path.");
  data = "relative/Kelvor";
  EXPECT_EQ(errorOf(), "Invalid update staging path.");

  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  // The data path lies under a symlinked ancestor; the ancestor walk refuses it before any folder
  // is created, which the emptiness check on the link's target confirms.
  data = (root / "link" / "Kelvor").string();
  EXPECT_EQ(errorOf(14, true), "Update staging contains a redirected path.");
  EXPECT_TRUE(fs::is_empty(root / "real"));
}

// Descriptors are written in field order: owner, DACL present, null DACL, entries.
TEST(StagingSecurity, AccessEntries) {
  const uint32_t write = 0x2, read = 0x1;
  struct Case {
    const char* name;
    platform::securityDescriptor sd;
    std::string want;
  };
  const Case cases[] = {
      {"administrators and system",
       {platform::kSidAdministrators,
        true,
        false,
        {{accessEntry::kAllowed, 0x1F01FF, platform::kSidLocalSystem},
         {accessEntry::kAllowed, 0x1F01FF, platform::kSidAdministrators}}},
       ""},
      {"trusted installer owns", {platform::kSidTrustedInstaller, true, false, {}}, ""},
      {"denied entries for anyone",
       {platform::kSidLocalSystem,
        true,
        false,
        {{accessEntry::kDenied, 0xFFFFFFFF, "S-1-5-32-545"}}},
       ""},
      {"read for users",
       {platform::kSidLocalSystem, true, false, {{accessEntry::kAllowed, read, "S-1-5-32-545"}}},
       ""},
      {"write for users",
       {platform::kSidAdministrators,
        true,
        false,
        {{accessEntry::kAllowed, write, "S-1-5-32-545"}}},
       "Update staging is writable by another account."},
      {"generic all for everyone",
       {platform::kSidAdministrators,
        true,
        false,
        {{accessEntry::kAllowed, 0x10000000, platform::kSidEveryone}}},
       "Update staging is writable by another account."},
      {"user owner",
       {"S-1-5-21-1-2-3-1001", true, false, {}},
       "Update staging owner is not trusted."},
      {"no DACL",
       {platform::kSidAdministrators, false, false, {}},
       "Update staging permissions are not protected."},
      {"null DACL",
       {platform::kSidAdministrators, true, true, {}},
       "Update staging permissions are not protected."},
      {"audit-like entry",
       {platform::kSidAdministrators,
        true,
        false,
        {{accessEntry::kOther, 0, platform::kSidAdministrators}}},
       "Update staging has unsupported permissions."},
  };
  // A passing descriptor yields an empty message, so every case compares message() directly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateUpdateSecurity(c.sd).message(), c.want);
  }
}

}  // namespace
}  // namespace kelvor::update
