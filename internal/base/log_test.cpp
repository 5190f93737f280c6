#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelvor {
namespace {

namespace fs = std::filesystem;

TEST(Log, LinesCarryDateAndTime) {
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
  for (size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/');
  for (size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line.substr(20), "app 1.6.1 started (saved mtu 0)");
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvor
