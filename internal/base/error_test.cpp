#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace kelvor {
namespace {

TEST(Error, WrapKeepsIdentityAndText) {
  Error sentinel = Error::make("service unreachable");
  Error wrapped = Error::wrap("install tunnel service: ", Error::wrap("call: ", sentinel));
  EXPECT_EQ(wrapped.message(), "install tunnel service: call: service unreachable");
  EXPECT_TRUE(isError(wrapped, sentinel));
  // Same text, different identity.
  EXPECT_FALSE(isError(wrapped, Error::make("service unreachable")));
  EXPECT_FALSE(isError(Error(), sentinel));
  EXPECT_TRUE(Error::withCause("Your session ended.", sentinel).is(sentinel));
  EXPECT_EQ(Error::format("%s %d", "a", 7).message(), "a 7");
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::make("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.valueOr(3), 3);
  // A result built from an empty error is still a failure, never a fake success.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok());
}

}  // namespace
}  // namespace kelvor
