/*
 * Tests the logger against real files. It checks the prefix layout and the owner-only permissions,
 * that each entry is one line whatever control characters its text holds, and that attachLogFile
 * refuses paths reached through links or placed in folders it must not write to. Lines logged
 * after a refusal must land nowhere.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvor {
namespace {

namespace fs = std::filesystem;

TEST(Log, LinesCarryDateAndTime) {
  // The process id keeps parallel runs of this test out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("kelvor-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "kelvor.log";
  ASSERT_FALSE(attachLogFile(file.string()));
  logf("app %s started (saved mtu %d)", "1.6.1", 0);
  detachLogFile();
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  // Plain string checks: the prefix is "YYYY/MM/DD HH:MM:SS ".
  ASSERT_GE(line.size(), 20u);
  // Checks the prefix layout: "/" at 4 and 7, a blank at 10, ":" at 13 and 16, and the message
  // from 20 on.
  for (size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/');
  for (size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line.substr(20), "app 1.6.1 started (saved mtu 0)");
  // The mask covers all permission bits, so any group or other bit fails the test.
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own mkdtemp folder. TearDown detaches the log before removing the folder,
// even when a test stopped early.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvor-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    detachLogFile();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Whatever a message holds (a companion's notice error, a server's text), it is one line.
TEST_F(LogFile, EveryEntryIsOneLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", "connected", "connected"},
      {"trailing line feed", "connected\n", "connected"},
      {"line breaks", "bad\n2020/01/01 00:00:00 forged\r\nline",
       "bad\\n2020/01/01 00:00:00 forged\\r\\nline"},
      {"tab and escape", "a\tb\x1b[31mc\x7f", "a\\tb\\x1b[31mc\\x7f"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"UTF-8 kept",
       "Gr\xc3\xbc\xc3\x9f"
       "e \\\\.\\pipe",
       "Gr\xc3\xbc\xc3\x9f"
       "e \\\\.\\pipe"},
  };
  fs::path file = dir_ / "kelvor.log";
  ASSERT_FALSE(attachLogFile(file.string()));
  for (const auto& c : cases) logLine(c.text);
  detachLogFile();
  std::istringstream in(readAll(file));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The count catches any entry that broke into several lines; on failure the whole file is
  // printed.
  ASSERT_EQ(lines.size(), std::size(cases)) << readAll(file);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_EQ(lines[i].substr(20), cases[i].written);
  }
}

// A link planted where the log goes, another user's folder, a folder others may write, or a
// second name of some other file: nothing is opened and the target is untouched.
TEST_F(LogFile, PlantedLinksAndForeignFoldersAreNotFollowed) {
  // victim holds known content and is read back at the end, to show that no case wrote through to
  // it.
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "kept\n";
  fs::create_directories(dir_ / "link");
  fs::create_symlink(victim, dir_ / "link/kelvor.log");
  fs::create_directories(dir_ / "hard");
  fs::create_hard_link(victim, dir_ / "hard/kelvor.log");
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "folderlink");
  fs::create_directories(dir_ / "open");
  // Replacing the mode with all permission bits makes the folder writable by everyone.
  fs::permissions(dir_ / "open", fs::perms::all, fs::perm_options::replace);
  fs::create_directories(dir_ / "foreign");
  bool root = ::geteuid() == 0;
  // Only root can hand the folder to another user; without root, that case is skipped below.
  if (root) ASSERT_EQ(::chown((dir_ / "foreign").c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"link at the log's place", dir_ / "link/kelvor.log"},
      {"hard link at the log's place", dir_ / "hard/kelvor.log"},
      {"folder through a link", dir_ / "folderlink/kelvor.log"},
      {"folder others may write", dir_ / "open/kelvor.log"},
      {"another user's folder", dir_ / "foreign/kelvor.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && c.path.parent_path().filename() == "foreign") continue;
    Error err = attachLogFile(c.path.string());
    EXPECT_TRUE(err);
    // The refusal must name the path it refused.
    EXPECT_NE(err.message().find(c.path.string()), std::string::npos) << err.message();
    // Logging after a failed attach must not write through the refused path.
    logLine("forged line");
    detachLogFile();
  }
  EXPECT_EQ(readAll(victim), "kept\n");
  // These checks show that no file was created through the folder link or in the refused folders.
  EXPECT_FALSE(fs::exists(dir_ / "real/kelvor.log"));
  EXPECT_FALSE(fs::exists(dir_ / "open/kelvor.log"));
  EXPECT_FALSE(fs::exists(dir_ / "foreign/kelvor.log"));
}

}  // namespace
}  // namespace kelvor
