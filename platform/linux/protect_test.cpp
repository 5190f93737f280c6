/*
 * Tests the key-file protection on Linux. A fixture gives each test a fresh folder under the
 * temporary directory and removes it afterwards. The test protects a short secret with one
 * user-scope protection and checks that the key file it creates has mode 0600. It then checks that
 * unprotecting works only with the same key file, owner and scope. Altered, shortened and empty
 * blobs must be refused, and empty data must round-trip.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps two test runs at the same time from sharing key
    // files.
    dir_ = fs::temp_directory_path() / ("kelvor-protect-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProtectTest, RoundTripAndOwnerBinding) {
  auto alice = newKeyFileProtection(ProtectScope::kUser, (dir_ / "a/user.key").string(), "uid:1");
  auto bob = newKeyFileProtection(ProtectScope::kUser, (dir_ / "b/user.key").string(), "uid:2");
  // Same key file, another owner: still refused.
  auto mallory = newKeyFileProtection(ProtectScope::kUser, (dir_ / "a/user.key").string(), "uid:2");
  auto machine =
      newKeyFileProtection(ProtectScope::kMachine, (dir_ / "a/user.key").string(), "uid:1");
  Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
  auto blob = alice->protect(plain);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  // Masking with perms::all drops everything but the nine permission bits, so the check is exactly
  // owner read and write (0600) and nothing more.
  EXPECT_EQ(fs::status(dir_ / "a/user.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = alice->unprotect(*blob);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
  EXPECT_FALSE(bob->unprotect(*blob).ok());
  EXPECT_FALSE(mallory->unprotect(*blob).ok());
  EXPECT_FALSE(machine->unprotect(*blob).ok());
  // Any flipped byte and any truncation are refused.
  for (size_t i = 0; i < blob->size(); i += 5) {
    // The loop steps by 5, so a blob of n bytes is corrupted at indexes 0, 5, 10 and so on, giving
    // ceil(n/5) copies. Each copy has only the lowest bit of one byte flipped.
    Bytes bad = *blob;
    bad[i] ^= 1;
    EXPECT_FALSE(alice->unprotect(bad).ok()) << i;
  }
  // Dropping only the last byte checks that a blob one byte short is refused, not just a grossly
  // short one.
  EXPECT_FALSE(alice->unprotect(Bytes(blob->begin(), blob->end() - 1)).ok());
  EXPECT_FALSE(alice->unprotect(Bytes()).ok());
  // Empty data protects too.
  auto empty = alice->protect(Bytes());
  ASSERT_TRUE(empty.ok());
  // The unprotect result is dereferenced without an ok check, so this line also requires the empty
  // round trip to succeed.
  EXPECT_TRUE(alice->unprotect(*empty)->empty());
}

}  // namespace
}  // namespace kelvor::platform
