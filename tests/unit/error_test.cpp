/*
 * Checks that wrap() puts an error's text where %w stands and keeps its cause and errno reachable,
 * that flatten() keeps the text alone, and that Result and Status hold either success or an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace camstream {
namespace {

TEST(Error, WrapKeepsTheCauseThroughEveryLayer) {
  Error root = Error::fromErrno(EPIPE);
  Error outer = root.wrap("write: %w").wrap("stream: %w: giving up");
  EXPECT_EQ(outer.text(), "stream: write: Broken pipe: giving up");
  EXPECT_TRUE(outer.is(EPIPE));
  EXPECT_FALSE(outer.is(ECONNRESET));
  ASSERT_NE(outer.cause(), nullptr);
  // cause() goes down one layer, not to the root, so the inner prefix is still there.
  EXPECT_EQ(outer.cause()->text(), "write: Broken pipe");
}

TEST(Error, FlattenKeepsOnlyTheText) {
  Error outer = Error::fromErrno(EPIPE).flatten("device: %s");
  EXPECT_EQ(outer.text(), "device: Broken pipe");
  EXPECT_FALSE(outer.is(EPIPE));
  EXPECT_EQ(outer.cause(), nullptr);
}

TEST(Error, ChosenTextCanCarryAnErrno) {
  Error error = Error::withErrno("bad argument error", EINVAL);
  EXPECT_EQ(error.text(), "bad argument error");
  EXPECT_TRUE(error.wrap("x: %w").is(EINVAL));
  // An error made from text alone has no errno and must not match 0 either.
  EXPECT_FALSE(Error("plain").is(0));
}

TEST(Result, HoldsEitherAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
  Status fine;
  Status failed = Error("broken");
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(failed.error().text(), "broken");
}

}  // namespace
}  // namespace camstream
