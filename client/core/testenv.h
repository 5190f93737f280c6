// Test fixture: a private temporary root with every known folder pointed into it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kelvor::core::testing {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("APPDATA", (root / "roaming").c_str(), 1);
    ::setenv("PROGRAMDATA", (root / "programdata").c_str(), 1);
    ::setenv("ProgramFiles", (root / "programfiles").c_str(), 1);
    ::setenv("TEMP", (root / "temp").c_str(), 1);
    ::setenv("PUBLIC", (root / "public").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

// A file's whole content; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes text to p, making its folders first.
inline void put(const std::filesystem::path& p, const std::string& text = "kelvor") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace kelvor::core::testing
