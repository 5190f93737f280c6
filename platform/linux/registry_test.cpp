/*
 * Tests the folder-backed registry and the in-memory fake against one shared sequence of writes
 * and case-insensitive reads. It also checks the values.json layout that the file store leaves on
 * disk. Damaged or ill-typed values must fail only for their own key or name, and ".." components
 * must not reach outside the store. A last test checks that the process list contains this
 * process, with an image path equal to the canonical /proc/self/exe.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/registry.h"
#include "platform/process_list.h"

namespace kelvor::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique name and creates the folder, so parallel runs do
    // not collide.
    char tmpl[] = "/tmp/kelvor-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Both stores keep one contract; the file store also has the fixed on-disk layout.
TEST_F(RegistryTest, FileAndMemoryStoresAgree) {
  auto file = newFileRegistry((root_ / "lm").string(), (root_ / "cu").string());
  fake::MemoryRegistry memory;
  // The same steps run against both stores, and SCOPED_TRACE labels any failure with the store it
  // came from.
  for (Registry* reg : {file.get(), static_cast<Registry*>(&memory)}) {
    SCOPED_TRACE(reg == file.get() ? "file" : "memory");
    RegValue multi{RegType::kMultiString, {}, {"a", "b"}};
    // The explicit length 3 keeps the leading zero byte, which a C-string constructor would cut
    // off.
    RegValue bin{RegType::kBinary, {}, {}, 0, std::string("\x00\x01\xff", 3)};
    ASSERT_FALSE(reg->setValue(RegRoot::kLocalMachine, "SOFTWARE\\GOG.com\\Games\\1207", "path",
                               RegValue::string("/games/x")));
    // This path differs from the one above only in case, so it must reuse the same folders; the
    // sub-key listing below expects both ids side by side.
    ASSERT_FALSE(reg->setValue(RegRoot::kLocalMachine, "software\\gog.com\\games\\1208", "",
                               RegValue::dword(7)));
    ASSERT_FALSE(reg->setValue(RegRoot::kCurrentUser, "Software\\K", "m", multi));
    ASSERT_FALSE(reg->setValue(RegRoot::kCurrentUser, "Software\\K", "b", bin));

    auto kids = reg->subKeys(RegRoot::kLocalMachine, "Software\\GOG.COM\\Games");
    ASSERT_TRUE(kids.ok()) << kids.error().message();
    // The expected order relies on listDirs sorting; the file store is not ordered by creation.
    EXPECT_EQ(*kids, (std::vector<std::string>{"1207", "1208"}));
    auto v = reg->value(RegRoot::kLocalMachine, "SOFTWARE\\gog.com\\GAMES\\1207", "PATH");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->type, RegType::kString);
    EXPECT_EQ(v->text, "/games/x");
    auto d = reg->value(RegRoot::kLocalMachine, "SOFTWARE\\GOG.com\\Games\\1208", "");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->type, RegType::kDword);
    EXPECT_EQ(d->number, 7u);
    EXPECT_EQ(reg->value(RegRoot::kCurrentUser, "Software\\K", "m")->list, multi.list);
    EXPECT_EQ(reg->value(RegRoot::kCurrentUser, "Software\\K", "b")->bytes, bin.bytes);
    // The roots are separate and missing keys and values are errors.
    EXPECT_FALSE(reg->value(RegRoot::kCurrentUser, "SOFTWARE\\GOG.com\\Games\\1207", "path").ok());
    EXPECT_FALSE(reg->value(RegRoot::kLocalMachine, "SOFTWARE\\GOG.com\\Games\\1207", "x").ok());
    EXPECT_FALSE(reg->subKeys(RegRoot::kLocalMachine, "SOFTWARE\\Nope").ok());
    // Deleting a parent key must take its sub-keys with it, so the listing below fails.
    ASSERT_FALSE(reg->deleteTree(RegRoot::kLocalMachine, "SOFTWARE\\GOG.com"));
    EXPECT_FALSE(reg->subKeys(RegRoot::kLocalMachine, "SOFTWARE\\GOG.com\\Games").ok());
  }
  // The file store wrote the layout other programs build by hand.
  std::ifstream in(root_ / "cu/Software/K/values.json");
  // This reads the current-user key "Software\\K" directly from its folder, bypassing the registry
  // interface.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"REG_MULTI_SZ\""), std::string::npos) << text;
  // "AAH/" is the base64 text of the three binary bytes, which shows that REG_BINARY data is
  // stored as base64.
  EXPECT_NE(text.find("\"AAH/\""), std::string::npos) << text;
}

TEST_F(RegistryTest, DamagedValuesAreErrorsThatCostOneKey) {
  fs::create_directories(root_ / "lm/K/Bad");
  fs::create_directories(root_ / "lm/K/Good");
  // The JSON here is cut off, so the whole values file is damaged and every value of K\\Bad fails.
  // Its sibling key is unaffected.
  std::ofstream(root_ / "lm/K/Bad/values.json") << "{\"a\": {\"type\": \"REG_SZ\"";
  // Three entries fail for different reasons: a number given as text, a DWORD of 2^32, and an
  // unknown type. The REG_EXPAND_SZ entry must still read correctly.
  std::ofstream(root_ / "lm/K/Good/values.json")
      << R"({"n": {"type": "REG_DWORD", "data": "12"}, "big": {"type": "REG_DWORD",
            "data": 4294967296}, "odd": {"type": "REG_NONE", "data": 1},
            "ok": {"type": "REG_EXPAND_SZ", "data": "%TEMP%\\x"}})";
  auto reg = newFileRegistry((root_ / "lm").string(), (root_ / "cu").string());
  EXPECT_FALSE(reg->value(RegRoot::kLocalMachine, "K\\Bad", "a").ok());
  for (const char* name : {"n", "big", "odd"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(reg->value(RegRoot::kLocalMachine, "K\\Good", name).ok());
  }
  auto ok = reg->value(RegRoot::kLocalMachine, "K\\Good", "ok");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->type, RegType::kExpandString);
  EXPECT_EQ(ok->text, "%TEMP%\\x");
  // A key name may not climb out of the store.
  EXPECT_FALSE(reg->subKeys(RegRoot::kLocalMachine, "K\\..\\..").ok());
  // setValue returns an Error, and a non-empty message means it failed. The ".." component is
  // refused before any folder is created.
  EXPECT_TRUE(
      reg->setValue(RegRoot::kLocalMachine, "..\\escape", "a", RegValue::string("x")).message() !=
      "");
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST(ProcessListTest, SnapshotHoldsThisProcessWithItsImage) {
  auto snap = systemProcessList().snapshot();
  ASSERT_TRUE(snap.ok());
  auto self = std::find_if(snap->begin(), snap->end(), [](const ProcessEntry& e) {
    return e.pid == static_cast<ProcessId>(::getpid());
  });
  ASSERT_NE(self, snap->end());
  auto path = systemProcessList().imagePath(::getpid());
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(fs::path(*path), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(self->exeName, fs::path(*path).filename().string());
  // A process id this large is not expected to exist, so looking up its image path must fail.
  EXPECT_FALSE(systemProcessList().imagePath(0x7ffffff0).ok());
}

}  // namespace
}  // namespace kelvor::platform
