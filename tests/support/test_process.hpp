// The one way test and benchmark code starts a program: directly, without a
// shell, with standard input from /dev/null and its standard output and error
// in files; every wait is bounded, and a program still running at the end is
// killed by its PID and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace camstream::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::map<std::string, std::string> env{};  // added to (or replacing in) the test's environment
  std::optional<uid_t> user{};               // run as this user and group, with no supplementary groups
  std::string directory{};                   // working directory; empty: the test's own
  // Names of the test's environment the program does not inherit; "NAME_*" leaves out every name
  // that starts with "NAME_". By default the emulated camera stays out of the program: it belongs
  // to the service only, never to its viewers and tools.
  std::vector<std::string> withoutInherited{"LD_PRELOAD"};
  // Files for standard output and error, created or truncated and kept afterwards; empty: a
  // temporary file, removed with the process object.
  std::string outputPath{};
  std::string errorPath{};
  bool errorsToOutput = false;  // standard error into the output file too, interleaved in write order
  bool ownProcessGroup = true;  // lead a group of its own, killed with it, so helpers it starts end too
  bool dieWithParent = false;   // PR_SET_PDEATHSIG: SIGKILL once the thread that started it ends
  // Standard error from the caller instead of a file: a descriptor it holds (the program gets a
  // copy; the caller's stays open and is the caller's to close), or kClosedDescriptor to start the
  // program with descriptor 2 closed. errors() is then empty.
  std::optional<int> errorDescriptor{};
};

inline constexpr int kClosedDescriptor = -1;

class TestProcess {
 public:
  // Starts argv[0] (looked up on PATH). started() tells whether the exec worked.
  explicit TestProcess(std::vector<std::string> argv, ProcessOptions options = {});
  ~TestProcess();  // kills the program by PID if it still runs
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once the program has ended by itself within `limit`;
  // -1 for an end by a signal; nullopt while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);
  // Polls `done` until it holds or the program ends or `limit` passes.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Whether it still runs (reaps it when it has ended).
  bool running();
  // The raw wait status (for WIFEXITED, WTERMSIG) once it has ended.
  std::optional<int> waitStatus() const { return rawStatus_; }
  void kill();

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far (empty with errorsToOutput or errorDescriptor)
  // The command line and its standard error, for failure messages.
  std::string describe() const;

 private:
  bool reapIfEnded();

  std::vector<std::string> argv_;
  ProcessOptions options_;
  std::vector<std::string> temporaries_;  // output files made here, removed with the object
  int startError_ = 0;                    // errno of a failed start
  int pidfd_ = -1;  // readable once the program has ended: waits wake at once, without polling
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<int> rawStatus_;
};

// SIGKILLs every program started here and not yet reaped, by PID: for a harness that gives up
// and exits, when no destructor runs.
void killEveryRunningProcess();

// Runs a program to its end (at most `limit`) and returns its exit status and
// output together; the status is nullopt when it had to be killed.
struct Finished {
  std::optional<int> status;
  std::string output;
  std::string errors;
};
Finished runToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit,
                  ProcessOptions options = {});

// Whether a program can be found on PATH.
bool onPath(const std::string& program);

// A fresh directory /tmp/<prefix>-XXXXXX, removed with everything in it on destruction;
// path() is empty when it could not be made.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& prefix = "camstream-scratch");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readWholeFile(const std::string& path);
std::vector<std::string> filesIn(const std::string& directory);

}  // namespace camstream::testing
