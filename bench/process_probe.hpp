// The benchmarked programs as child processes: started under the emulated camera, measured through
// /proc (CPU per thread, resident memory) and killed by PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_process.hpp"

namespace camstream::bench {

class ChildProcess {
 public:
  // Starts `argv` with the caller's environment plus `env`; output goes to `logPath`. It dies
  // with the harness.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logPath);

  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] bool running() { return process_.running(); }
  // Waits for the end; the exit status (128 + the signal for an end by one), or nullopt at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  testing::TestProcess process_;  // SIGKILLed by PID and reaped on destruction, if it still runs
};

// SIGKILLs every child still running, by PID: for a harness that gives up and exits, since no
// destructor runs then.
void killRunningChildren();

// CPU time of a process's live threads (schedstat, nanoseconds), split into the emulator's own
// threads (named "fakecam-*") and the rest: the program being measured.
struct CpuTime {
  std::uint64_t programNs = 0;
  std::uint64_t emulatorNs = 0;
  std::size_t threads = 0;
  std::map<std::string, std::uint64_t> byName;  // per thread name ("capture", ...), for the diagnosis
};
CpuTime readCpuTime(pid_t pid);

// VmRSS in bytes; 0 when unreadable.
std::uint64_t readRss(pid_t pid);
// RssAnon in bytes, 0 when unreadable: the program's own allocations (heap, mapped frames, stacks)
// without the emulator's capture buffers, which are shared memory mapped twice, and whose pages
// count as they are first touched.
std::uint64_t readAnonymousRss(pid_t pid);

// How many descriptors the process has open; 0 when unreadable.
std::size_t countOpenDescriptors(pid_t pid);

// Waits until 127.0.0.1:9090 accepts a connection, while `child` runs.
bool waitForPort(ChildProcess& child, std::chrono::milliseconds limit);

}  // namespace camstream::bench
