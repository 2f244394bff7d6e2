#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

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

// The service ignores SIGPIPE, so a line nobody can take fails to be written; the line is
// dropped and fatal() still ends the process with its own status, also when the format report
// it flushes to standard output has nowhere to go.
enum class Gone { PipeReader, Descriptors };

void loseStandardStreams(Gone how) {
  std::signal(SIGPIPE, SIG_IGN);
  if (how == Gone::Descriptors) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    return;
  }
  int ends[2];
  if (::pipe(ends) != 0) ::_exit(3);
  ::close(ends[0]);
  ::dup2(ends[1], STDOUT_FILENO);
  ::dup2(ends[1], STDERR_FILENO);
}

TEST(Log, LinesNobodyCanReadAreDroppedAndFatalStillExitsWithOne) {
  for (Gone how : {Gone::PipeReader, Gone::Descriptors}) {
    SCOPED_TRACE(how == Gone::PipeReader ? "reader gone" : "descriptors closed");
    EXPECT_EXIT(
        {
          loseStandardStreams(how);
          std::fputs("format report\n", stdout);
          log::line("device info: x");
          log::fatal("stream capture: broken");
        },
        ::testing::ExitedWithCode(1), "");
  }
}

}  // namespace
}  // namespace camstream
