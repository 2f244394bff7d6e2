// Runs the real camstream binary under the emulated camera for end-to-end tests.
//
// The service listens on port 9090 unless told otherwise, so every test
// program first moves into a network namespace of its own
// (enterPrivateNetwork, called from main); CTest runs each test case as its
// own process, so cases never share 9090.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakecam_frame.hpp"

namespace camstream::e2e {

using namespace std::chrono_literals;

// Unshares the network namespace (with a user namespace when not root) and
// brings loopback up. Aborts the test program when that is impossible.
void enterPrivateNetwork();

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit code, or the signal number
};

class ServiceProcess {
 public:
  struct Options {
    // Environment of the service beyond LD_PRELOAD: FAKECAM_* switches, PATH.
    std::map<std::string, std::string> env{};
    bool preloadCamera = true;
    // The service's command line after its name.
    std::vector<std::string> args{};
    // Standard error: unset, a file of its own that stderrText() reads; else a descriptor of the
    // test's (the service gets a copy) or testing::kClosedDescriptor, and stderrText() is empty.
    std::optional<int> errorDescriptor{};
  };

  // Starts the service; its standard output goes to a file of its own, and so by default does
  // its standard error.
  explicit ServiceProcess(Options options);
  ServiceProcess() : ServiceProcess(Options{}) {}
  ~ServiceProcess();  // kills the service by PID if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until 127.0.0.1:9090 accepts a connection; false if the service
  // ended first or the time ran out.
  bool waitForPort(std::chrono::milliseconds limit = 10s);
  // Waits until `address` (an IPv4 or IPv6 literal) accepts connections on `port`.
  bool waitForPort(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit = 10s);
  // Waits until standard error contains `text`.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds limit = 10s);
  // Waits for the service to end; nullopt when it is still running at the limit.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds limit = 10s);

  std::string stdoutText() const;
  std::string stderrText() const;
  pid_t pid() const;
  const std::string& directory() const;

 private:
  // The launched program and its directory, kept out of this header so that test files in
  // camstream:: namespaces still mean GoogleTest's ::testing when they write testing::.
  struct Running;
  std::unique_ptr<Running> running_;
};

// Whether a TCP connection to `address` (an IPv4 or IPv6 literal) on `port` succeeds.
bool canConnect(const std::string& address, std::uint16_t port);

// Paths of the built service and emulated camera.
std::string fakecamLibrary();
std::string serviceBinary();

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);

// The complete lines of the emulated camera's frame record (FAKECAM_RECORD);
// a line still being written is left out.
std::vector<fakecam::RecordLine> readRecord(const std::string& path);

}  // namespace camstream::e2e
