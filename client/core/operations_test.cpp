/*
 * Checks the operation table on its own, with an App built only so that call() has something to
 * pass to the bodies.
 */
#include "client/core/operations.h"

#include "client/core/app.h"
#include "client/core/testenv.h"
#include "platform/protect.h"

namespace kelvor::core {
namespace {

class OperationsTest : public testing::TempRoot {};

TEST_F(OperationsTest, UnboundAnswerNotAvailableAndArgumentsAreChecked) {
  // The App needs a protection provider, which here is a user key file kept under the temporary
  // root.
  auto dp = platform::newKeyFileProtection(platform::ProtectScope::kUser,
                                           (root / "k/user.key").string(), "uid:1");
  AppConfig cfg;
  cfg.protect = dp.get();
  App app(std::move(cfg));
  OperationTable table;
  // Forty is the number of rows in kDeclared.
  EXPECT_EQ(table.names().size(), 40u);
  auto r = table.call(app, "Connect", Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not available yet");
  EXPECT_EQ(table.arity("SignupWithReferral"), 4);
  EXPECT_EQ(table.arity("Nope"), -1);

  table.bind("SetRoute",
             [](App&, const Json& args) -> Result<Json> { return Json(argString(args, 0) + "!"); });
  EXPECT_EQ(*table.call(app, "SetRoute", Json::array({"direct>x"})), "direct>x!");
  EXPECT_FALSE(table.call(app, "SetRoute", Json::array()).ok());
  // The count is right, but argString meets a number, and call() turns the thrown type error into
  // a failure.
  EXPECT_FALSE(table.call(app, "SetRoute", Json::array({1})).ok());
  EXPECT_FALSE(table.call(app, "SetRoute", Json::object()).ok());
  EXPECT_FALSE(table.call(app, "Missing", Json::array()).ok());
  // The abort message "bind of unknown operation Mispelled" contains the expected text.
  EXPECT_DEATH(table.bind("Mispelled", nullptr), "unknown operation");
}

}  // namespace
}  // namespace kelvor::core
