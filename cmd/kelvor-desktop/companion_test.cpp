/*
 * Checks the companion's command-line rules, the toast document's escaping and text cleaning, and
 * the notice queue's limit of sixteen.
 */
#include <gtest/gtest.h>

#include "cmd/kelvor-desktop/notices.h"
#include "cmd/kelvor-desktop/options.h"
#include "cmd/kelvor-desktop/toast.h"

namespace kelvor::companion {
namespace {

using Outcome = ParsedOptions::Outcome;
const std::string kPipe = "\\\\.\\pipe\\Kelvor.Desktop.42.00ff";

// Each case lists only the arguments after the program name, as main passes them.
TEST(CompanionOptions, Rules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome want;
    bool portable = false;
  } cases[] = {
      {"complete",
       {"-pipe", kPipe, "-parent", "42", "-core", "/opt/Kelvor/Kelvor.exe"},
       Outcome::kRun},
      {"equals and double dash",
       {"--pipe=" + kPipe, "-parent=42", "-core=/opt/Kelvor.exe", "-portable"},
       Outcome::kRun,
       true},
      {"no parent", {"-pipe", kPipe, "-core", "/opt/Kelvor.exe"}, Outcome::kQuietExit},
      {"parent zero", {"-pipe", kPipe, "-parent", "0", "-core", "/k"}, Outcome::kQuietExit},
      {"upper-case pipe name",
       {"-pipe", "\\\\.\\pipe\\Kelvor.Desktop.42.00FF", "-parent", "42", "-core", "/k"},
       Outcome::kQuietExit},
      {"relative core",
       {"-pipe", kPipe, "-parent", "42", "-core", "Kelvor.exe"},
       Outcome::kQuietExit},
      {"unknown option", {"-pipe", kPipe, "-verbose"}, Outcome::kUsage},
      {"parent not a number", {"-pipe", kPipe, "-parent", "x42", "-core", "/k"}, Outcome::kUsage},
      {"parent negative", {"-parent", "-1"}, Outcome::kUsage},
      {"missing value", {"-pipe"}, Outcome::kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseOptions(c.args);
    EXPECT_EQ(p.outcome, c.want);
    if (c.want == Outcome::kRun) {
      // Every kRun case gives 42 as parent, whether as the next argument or after '='.
      EXPECT_EQ(p.options.parent, 42u);
      EXPECT_EQ(p.options.portable, c.portable);
    }
    if (c.want == Outcome::kUsage) {
      // The usage text is the reason followed by the fixed text, so only the heading is searched
      // for.
      EXPECT_NE(p.usage.find("Usage of KelvorDesktop"), std::string::npos);
    }
  }
}

TEST(CompanionToast, Document) {
  // Fields are kind, ID, title, body and action. The body holds every escaped character, plus a
  // control byte outside the XML ranges and a byte that cannot start valid UTF-8; each of these
  // last two becomes one kReplacement.
  desktopbridge::Message n{"notify", "1", "Tom & \"Jerry\"", "a<b>\tc\nd\re'\x01\xff", "inbox"};
  EXPECT_EQ(toastXML(n),
            "<toast activationType=\"foreground\" launch=\"inbox\"><visual><binding "
            "template=\"ToastGeneric\"><text>Tom &amp; &#34;Jerry&#34;</text><text>a&lt;b&gt;&#x9;"
            "c&#xA;d&#xD;e&#39;\xEF\xBF\xBD\xEF\xBF\xBD</text></binding></visual><audio "
            "silent=\"true\"/></toast>");
  // The explicit length 5 keeps the embedded zero byte. The zero byte and the broken two-byte
  // start each become one kReplacement, while the following '(' and the valid three-byte sequence
  // are kept.
  EXPECT_EQ(cleanText(std::string("a\0b\xc3\x28", 5) + "\xe2\x82\xac"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD(\xe2\x82\xac");
}

TEST(CompanionNotices, QueueHoldsSixteen) {
  NoticeQueue q;
  int accepted = 0;
  // tryPush's bool adds 0 or 1, so a total of 16 means only the seventeenth push was refused.
  for (int i = 0; i < 17; ++i) accepted += q.tryPush({"notify", std::to_string(i)});
  EXPECT_EQ(accepted, 16);
  EXPECT_EQ(q.tryPop()->ID, "0");
  // Popping one frees a place, so a later push succeeds again.
  EXPECT_TRUE(q.tryPush({"notify", "late"}));
}

}  // namespace
}  // namespace kelvor::companion
