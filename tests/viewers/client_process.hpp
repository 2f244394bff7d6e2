// An outside program a test runs against the service (a viewer, a packaging
// tool): started directly, without a shell, with its standard output and
// error in files of its own; every wait is bounded and a program still
// running at the end is killed by its PID.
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

struct ClientOptions {
  std::map<std::string, std::string> env{};  // added to (or replacing in) the test's environment
  std::optional<uid_t> user{};               // run as this user and group, with no supplementary groups
  std::string directory{};                   // working directory; empty: the test's own
};

class ClientProcess {
 public:
  // Starts argv[0] (looked up on PATH). started() tells whether that worked.
  explicit ClientProcess(std::vector<std::string> argv, ClientOptions options = {});
  ~ClientProcess();  // kills the program by PID if it still runs
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once the program has ended by itself within `limit`;
  // -1 for an end by a signal; nullopt while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);
  // Polls `done` until it holds or the program ends or `limit` passes.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  void kill();

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // The command line and its standard error, for failure messages.
  std::string describe() const;

 private:
  std::vector<std::string> argv_;
  std::string outputPath_;
  std::string errorPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (at most `limit`) and returns its exit status and
// output together; the status is nullopt when it had to be killed.
struct Finished {
  std::optional<int> status;
  std::string output;
  std::string errors;
};
Finished runToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit, ClientOptions options = {});

// Whether a program can be found on PATH.
bool onPath(const std::string& program);

// A fresh directory under /tmp, removed with everything in it on destruction.
class ScratchDirectory {
 public:
  ScratchDirectory();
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
