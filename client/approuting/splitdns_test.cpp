/*
 * Tests domain filtering, the exact script text, and how the scripts act on the rule-set file at
 * nrptRulesPath. SplitDNSFiles builds on TempRoot: it reads that file as JSON and writes files
 * after creating their folders. The file tests expect the runner to keep other owners' rules, to
 * set a damaged file aside, and to refuse any script that is not one of the two expected forms.
 */
#include "client/approuting/splitdns.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "client/core/locations.h"
#include "client/core/testenv.h"
#include "platform/folders.h"

namespace kelvor::approuting {
namespace {

TEST(SplitDNSTest, ValidDomains) {
  struct Case {
    const char* in;
    const char* out;  // null: dropped
  } cases[] = {
      {"  ..Discord.COM.. ", "discord.com"},
      {"a-b.c9.example", "a-b.c9.example"},
      {"localhost", nullptr},
      {"-bad.com", nullptr},
      {"bad-.com", nullptr},
      {"a..com", nullptr},
      {"under_score.com", nullptr},
      {"x.com'; Remove-Item C:\\", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = validDomains({c.in});
    if (c.out) {
      EXPECT_EQ(got, std::vector<std::string>{c.out});
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // Upper case is lowered, input order is kept, and the duplicate "b.com" stays.
  EXPECT_EQ(validDomains({"b.com", "A.com", "b.com"}),
            (std::vector<std::string>{"b.com", "a.com", "b.com"}));
}

TEST(SplitDNSTest, ScriptsByteForByte) {
  const std::string remove =
      "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Kelvor' } | ForEach-Object { "
      "Remove-DnsClientNrptRule -Name $_.Name -Force }\n";
  EXPECT_EQ(nrptRemovalScript(), remove + "Clear-DnsClientCache\n");
  // "nope" has one label and is dropped. The others keep their order and are lower-cased in the
  // output.
  auto script = nrptScript({"Steampowered.com", "nope", "discord.gg"});
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(*script, remove +
                         "Add-DnsClientNrptRule -Namespace "
                         "@('.steampowered.com','steampowered.com','.discord.gg','discord.gg') "
                         "-NameServers @('127.77.0.53','1.1.1.1') -Comment 'Kelvor' | Out-Null\n"
                         "Clear-DnsClientCache\n");
  // When every entry is invalid, no script is built and the error text is fixed.
  auto none = nrptScript({"nope", "-x.com"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no game domains");
}

class SplitDNSFiles : public core::testing::TempRoot {
 protected:
  // parse throws on text that is not valid JSON, which fails the calling test.
  nlohmann::json rules() {
    std::ifstream in(nrptRulesPath());
    return nlohmann::json::parse(in);
  }
  void write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  }
};

TEST_F(SplitDNSFiles, RulesAppliedReplacedAndClearedAroundForeignOnes) {
  // A rule with a different comment stands for one owned by another program; it must survive every
  // Kelvor script.
  nlohmann::json foreign = {
      {"namespace", {".corp.example"}}, {"nameservers", {"10.0.0.53"}}, {"comment", "VPN Co"}};
  write(nrptRulesPath(), nlohmann::json::array({foreign}).dump());

  ASSERT_FALSE(applyAppDNS({"discord.com", "Steampowered.com"}));
  nlohmann::json want = {
      {"namespace", {".discord.com", "discord.com", ".steampowered.com", "steampowered.com"}},
      {"nameservers", {"127.77.0.53"}},
      {"comment", "Kelvor"}};
  // Kelvor's rule is appended after the foreign one and names only the listener, because
  // applyAppDNS drops 1.1.1.1.
  EXPECT_EQ(rules(), nlohmann::json::array({foreign, want}));
  ASSERT_FALSE(applyAppDNS({"gog.com"}));
  // A second apply replaces Kelvor's rule, so the count stays at two.
  EXPECT_EQ(rules().size(), 2u);
  EXPECT_EQ(rules()[1]["namespace"], nlohmann::json({".gog.com", "gog.com"}));
  Error bad = applyAppDNS({"bad_domain"});
  EXPECT_EQ(bad.message(), "no game domains");
  // The failed apply ran nothing, so the gog.com rule is still there.
  EXPECT_EQ(rules().size(), 2u);

  // The split files go; the foreign rule stays.
  for (const char* name : {"split.json", "app-router.json", "app-router-engine.json",
                           "app-router-stats.json", "keep.json"}) {
    write(platform::joinPath(core::programData(), name), "{}");
  }
  ASSERT_FALSE(cleanupSplit());
  EXPECT_EQ(rules(), nlohmann::json::array({foreign}));
  EXPECT_FALSE(std::filesystem::exists(splitConfigPath()));
  EXPECT_FALSE(std::filesystem::exists(core::programData() + "/app-router.json"));
  // keep.json is not in cleanupSplit's list and must survive.
  EXPECT_TRUE(std::filesystem::exists(core::programData() + "/keep.json"));
  EXPECT_EQ(splitConfigPath(), core::programData() + "/split.json");
  // An empty list with no Kelvor rule present succeeds and leaves the foreign rule alone.
  ASSERT_FALSE(applyAppDNS({}));
  EXPECT_EQ(rules(), nlohmann::json::array({foreign}));
}

TEST_F(SplitDNSFiles, ADamagedRuleSetIsSetAsideAndCostsOnlyKelvorsRule) {
  // The file is cut off in the middle of an array, so it is not valid JSON.
  write(nrptRulesPath(), "[{\"comment\": \"Kelvor\"}, ");
  // Every later connect cleans up first: a damaged file must not refuse that for good.
  ASSERT_FALSE(cleanupSplit());
  std::ifstream in(nrptRulesPath() + ".damaged");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[{\"comment\": \"Kelvor\"}, ");
  // The damaged text is kept under ".damaged" and replaced by an empty rule set, so later applies
  // can still run.
  EXPECT_EQ(rules(), nlohmann::json::array());
  ASSERT_FALSE(applyAppDNS({"discord.com"}));
  EXPECT_EQ(rules().size(), 1u);
}

TEST_F(SplitDNSFiles, OtherScriptsAreRefusedUntouched) {
  write(nrptRulesPath(), "[]");
  const std::string remove = nrptRemovalScript();
  // The four refused shapes are: an unrelated command, removal plus an extra line, removal missing
  // its final newline, and a namespace list joined with ';'.
  for (const std::string& script :
       {std::string("Remove-Item -Recurse C:\\\n"), remove + "Remove-Item x\n",
        remove.substr(0, remove.size() - 1),
        remove.substr(0, remove.find('\n') + 1) +
            "Add-DnsClientNrptRule -Namespace @('a.com';'x') -NameServers @('1.1.1.1') -Comment "
            "'Kelvor' | Out-Null\nClear-DnsClientCache\n"}) {
    SCOPED_TRACE(script);
    EXPECT_EQ(runPowerShell(script).message(),
              "exit status 1: This script form is not supported on this system.");
  }
  // Refused scripts leave the rule set unchanged.
  EXPECT_EQ(rules(), nlohmann::json::array());
}

}  // namespace
}  // namespace kelvor::approuting
