// The abort path: its first line, its exit status and its silence on stdout.
#include "base/panic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace camstream {
namespace {

// The pattern has no closing anchor, so whatever trace lines follow the thread header are
// accepted; the thread number is matched only as digits.
TEST(PanicDeathTest, WritesTheMessageThenATraceAndExitsWithStatus2) {
  EXPECT_EXIT(panic("target device is not a capture-able device"), testing::ExitedWithCode(2),
              "^panic: target device is not a capture-able device\n\nthread [0-9]+ \\[running\\]:\n");
}

// The closing $ ends the match right after the given trace, so a thread header or any other line
// appended behind it would fail the test.
TEST(PanicDeathTest, AGivenTraceTakesThePlaceOfTheThreadsAndHasNoAddresses) {
  EXPECT_EXIT(panic("failed to execute v4l2-ctl: exit status 1", "probing /dev/video0:\n    command: v4l2-ctl\n"),
              testing::ExitedWithCode(2),
              "^panic: failed to execute v4l2-ctl: exit status 1\n\nprobing /dev/video0:\n    command: v4l2-ctl\n$");
}

TEST(PanicDeathTest, WritesNothingOnStandardOutput) {
  std::FILE* captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  // The statement runs in a child process, so dup2 leaves the test program's own stdout alone.
  // Parent and child share the open file, so the child's output would show in its size.
  EXPECT_EXIT(
      {
        ::dup2(fileno(captured), STDOUT_FILENO);
        panic("failed to execute v4l2-ctl: exit status 1");
      },
      testing::ExitedWithCode(2), "^panic: failed to execute v4l2-ctl: exit status 1\n");
  struct stat written {};
  ASSERT_EQ(::fstat(fileno(captured), &written), 0);
  EXPECT_EQ(written.st_size, 0);
  std::fclose(captured);
}

}  // namespace
}  // namespace camstream
