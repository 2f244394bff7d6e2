// The child-process launcher, driven with /bin/sh one-liners and coreutils.
#include "device/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace camstream {
namespace {

Result<std::string> shell(const std::string& script, ChildStderr route = ChildStderr::WithStdout) {
  return runAndCapture("sh", {"-c", script}, route);
}

std::string outputOrError(const Result<std::string>& result) {
  return result.ok() ? result.value() : "error: " + result.error().text();
}

TEST(RunAndCapture, OnePipeKeepsStdoutAndStderrInArrivalOrder) {
  EXPECT_EQ(outputOrError(shell("echo one; echo two >&2; echo three")), "one\ntwo\nthree\n");
}

TEST(RunAndCapture, DiscardedStderrReachesNeitherTheOutputNorTheParent) {
  EXPECT_EQ(outputOrError(shell("echo one; echo two >&2; echo three", ChildStderr::Discarded)),
            "one\nthree\n");
}

TEST(RunAndCapture, ArgumentsReachTheProgramUntouchedByAnyShell) {
  Result<std::string> out =
      runAndCapture("printf", {"%s|", "a b", "$HOME", "*", ""}, ChildStderr::WithStdout);
  EXPECT_EQ(outputOrError(out), "a b|$HOME|*||");
}

TEST(RunAndCapture, ReadsOutputFarBeyondThePipeBuffer) {
  // Both streams write a megabyte each through the one pipe: a launcher that
  // waited for the child before draining it would hang here instead.
  Result<std::string> out =
      shell("head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr '\\0' e >&2");
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out.value(), std::string(1000000, 'o') + std::string(1000000, 'e'));
}

TEST(RunAndCapture, StandardInputIsDevNull) {
  // cat must see end of file at once rather than wait on the test's stdin.
  EXPECT_EQ(outputOrError(shell("cat; readlink /proc/self/fd/0")), "/dev/null\n");
}

TEST(RunAndCapture, ChildInheritsOnlyTheStandardDescriptors) {
  // A descriptor opened without O_CLOEXEC, as a careless caller (or a
  // library) might hold the camera or the listener.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The shell lists its own descriptors while ls runs as its child; the
  // trailing ":" keeps dash from exec'ing ls in its place.
  for (ChildStderr route : {ChildStderr::WithStdout, ChildStderr::Discarded}) {
    EXPECT_EQ(outputOrError(shell("ls /proc/$$/fd; :", route)), "0\n1\n2\n");
  }
  ::close(leaky);
}

TEST(RunAndCapture, ChildStartsWithDefaultSignalHandlingAndNothingBlocked) {
  // Services ignore SIGPIPE; a child that inherited that would spin on EPIPE
  // instead of dying when its reader goes away.
  struct sigaction ignore {};
  struct sigaction previousPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previousPipe);
  sigset_t usr1;
  sigset_t previousMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previousMask);

  Result<std::string> out =
      runAndCapture("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, ChildStderr::WithStdout);

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().text();
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  ASSERT_EQ(std::sscanf(out.value().c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << out.value();
  EXPECT_EQ(blocked, 0u);
  // Only the standard signals: glibc sets its own two reserved real-time
  // signals to ignored in every child it spawns, and they cannot be reset.
  EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << std::hex << ignored;
}

struct EndingCase {
  const char* script;
  const char* error;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.script; }

class ChildEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(ChildEnding, IsReportedInTheWordsOfItsKind) {
  // ulimit -c 0: a signal that dumps core must not litter the build tree.
  Result<std::string> out = shell(std::string("echo lost; ulimit -c 0; ") + GetParam().script);
  ASSERT_FALSE(out.ok()) << "output: " << out.value();
  EXPECT_EQ(out.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildEnding,
                         testing::Values(EndingCase{"exit 3", "exit status 3"},
                                         EndingCase{"exit 255", "exit status 255"},
                                         EndingCase{"kill -KILL $$", "signal: killed"},
                                         EndingCase{"kill -TERM $$", "signal: terminated"},
                                         EndingCase{"kill -SEGV $$", "signal: segmentation fault"},
                                         EndingCase{"kill -ABRT $$", "signal: aborted"},
                                         EndingCase{"kill -INT $$", "signal: interrupt"},
                                         EndingCase{"kill -HUP $$", "signal: hangup"},
                                         EndingCase{"kill -PIPE $$", "signal: broken pipe"},
                                         EndingCase{"kill -USR1 $$", "signal: user defined signal 1"}));

TEST(RunAndCapture, MissingProgramIsAStartFailureCarryingENOENT) {
  Result<std::string> out = runAndCapture("camstream-test-no-such-program", {}, ChildStderr::WithStdout);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(),
            "exec: \"camstream-test-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(out.error().is(ENOENT));
}

TEST(RunAndCapture, SignalWithoutANameIsReportedByNumber) {
  int realtime = SIGRTMIN + 1;
  Result<std::string> out = shell("kill -" + std::to_string(realtime) + " $$");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "signal: signal " + std::to_string(realtime));
}

}  // namespace
}  // namespace camstream
