// Runs an external program as a child process and captures what it prints.
//
// The program is looked up on PATH like execvp(3) and started directly with
// its arguments; no shell ever sees them. The child reads /dev/null and
// inherits no descriptor but 0, 1 and 2, and the call returns once the child
// has ended and every byte it wrote has been read.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace camstream {

// Where the child's standard error goes.
enum class ChildStderr {
  WithStdout,  // into the same pipe as standard output, so the two keep their arrival order
  Discarded,   // to /dev/null
};

// Runs `program` with `args` and returns its captured output. Fails with
// - `exec: "NAME": executable file not found in $PATH` (errno ENOENT) when
//   PATH holds no such program, or "fork/exec NAME: ..." with the errno of
//   any other failure to start it;
// - "exit status N" when it exits with a status other than zero;
// - "signal: NAME" when a signal ends it ("signal: killed" for SIGKILL).
// The output read before such an ending is discarded.
Result<std::string> runAndCapture(const std::string& program, const std::vector<std::string>& args,
                                  ChildStderr stderrRoute);

// What a child printed and how it ended, kept together for a caller that
// reports a failed run: `ending` holds the errors of runAndCapture, and
// `output` whatever was read, however the child ended.
struct ChildRun {
  std::string output;
  Status ending;
};
ChildRun runChild(const std::string& program, const std::vector<std::string>& args, ChildStderr stderrRoute);

// The lower-case name of a signal as "signal: NAME" spells it: "killed",
// "terminated", "segmentation fault", ...; "signal N" for one without a name.
std::string signalName(int signo);

}  // namespace camstream
