// The launcher that tests and benchmarks start their programs with: what a start that fails
// looks like, where output lands, which environment the program sees, and that every program
// can be killed from one place.
#include "test_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace camstream::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The launch error surfaces through started() and describe() rather than an exception. With no
// process there is no exit status, so a wait of zero milliseconds yields nullopt.
TEST(TestProcess, AProgramThatCannotBeExecutedIsNotStarted) {
  TestProcess missing({"camstream-no-such-program-anywhere"});
  EXPECT_FALSE(missing.started());
  EXPECT_THAT(missing.describe(), HasSubstr("No such file or directory"));
  EXPECT_EQ(missing.waitForExit(0ms), std::nullopt);
}

TEST(TestProcess, ErrorsCanBeInterleavedWithOutputInWriteOrder) {
  // The shell finishes each echo before starting the next, so the middle line lands between the
  // others only if both streams share one destination.
  TestProcess program({"sh", "-c", "echo one; echo two >&2; echo three"}, {.errorsToOutput = true});
  ASSERT_EQ(program.waitForExit(30s), 0) << program.describe();
  EXPECT_EQ(program.output(), "one\ntwo\nthree\n");
  EXPECT_EQ(program.errors(), "");
}

TEST(TestProcess, LeavesOutNamedAndPrefixedVariablesAndAddsItsOwn) {
  ::setenv("LAUNCHER_PROBE_DROPPED", "inherited", 1);
  ::setenv("LAUNCHER_PROBEKEPT", "inherited", 1);
  ::setenv("LAUNCHER_EXACT", "inherited", 1);
  ::setenv("LAUNCHER_REPLACED", "inherited", 1);
  // The star matches a prefix that includes the underscore: LAUNCHER_PROBE_DROPPED goes, while
  // LAUNCHER_PROBEKEPT stays.
  TestProcess program({"env"}, {.env = {{"LAUNCHER_REPLACED", "added"}},
                                .withoutInherited = {"LAUNCHER_PROBE_*", "LAUNCHER_EXACT"}});
  ASSERT_EQ(program.waitForExit(30s), 0) << program.describe();
  std::string env = program.output();
  EXPECT_THAT(env, Not(HasSubstr("LAUNCHER_PROBE_DROPPED=")));
  EXPECT_THAT(env, Not(HasSubstr("LAUNCHER_EXACT=")));
  EXPECT_THAT(env, HasSubstr("LAUNCHER_PROBEKEPT=inherited\n"));
  EXPECT_THAT(env, HasSubstr("LAUNCHER_REPLACED=added\n"));
  // A replaced variable must not appear twice, since which of two entries a program sees depends
  // on how it searches.
  EXPECT_THAT(env, Not(HasSubstr("LAUNCHER_REPLACED=inherited")));
}

TEST(TestProcess, AnEndBySignalKeepsTheSignalInTheWaitStatus) {
  TestProcess program({"sh", "-c", "kill -TERM $$"});
  // -1 stands for an end without an exit code; only the raw wait status tells which signal it was.
  ASSERT_EQ(program.waitForExit(30s), -1) << program.describe();
  ASSERT_TRUE(program.waitStatus());
  ASSERT_TRUE(WIFSIGNALED(*program.waitStatus()));
  EXPECT_EQ(WTERMSIG(*program.waitStatus()), SIGTERM);
}

TEST(TestProcess, KillEveryRunningProcessReachesEachProgramStillRunning) {
  TestProcess ended({"true"});
  // Waiting here makes sure this program is finished before the kill, so its status of 0 must
  // survive.
  ASSERT_EQ(ended.waitForExit(30s), 0);
  TestProcess first({"sleep", "600"});
  // This one has no process group of its own, so the kill has to reach both kinds of start.
  TestProcess second({"sleep", "600"}, {.ownProcessGroup = false, .dieWithParent = true});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  killEveryRunningProcess();
  for (TestProcess* program : {&first, &second}) {
    ASSERT_EQ(program->waitForExit(30s), -1) << program->describe();
    EXPECT_EQ(WTERMSIG(*program->waitStatus()), SIGKILL);
  }
  EXPECT_EQ(*ended.waitStatus(), 0);
}

}  // namespace
}  // namespace camstream::testing
