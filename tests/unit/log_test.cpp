/*
 * Pins the shape of a log line, a local time stamp, a space, the message and exactly one newline,
 * and checks that the fatal path writes such a line before exiting with status 1.
 */
#include "log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace camstream {
namespace {

using ::testing::MatchesRegex;

TEST(Log, LineCarriesLocalDateAndTimeAndOneNewline) {
  struct Case {
    const char* message;
    const char* expectedTail;
  } cases[] = {
      {"device info: x", " device info: x\n"},
      {"device [/dev/video0] opened\n", " device [/dev/video0] opened\n"},
      {"", " \n"},
  };
  for (const auto& c : cases) {
    std::string line = log::format(c.message);
    EXPECT_THAT(line, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*\n?")) << c.message;
    // The stamp is 10 + 1 + 8 = 19 characters; substr(19) throws on a shorter line.
    ASSERT_GE(line.size(), 19u);
    EXPECT_EQ(line.substr(19), c.expectedTail) << c.message;
  }
}

TEST(Log, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(log::fatal("stream capture: broken"), ::testing::ExitedWithCode(1),
              "[0-9/]{10} [0-9:]{8} stream capture: broken\n");
}

}  // namespace
}  // namespace camstream
