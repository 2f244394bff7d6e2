// Helpers of the load and fault suite: what the service process holds (descriptors, threads,
// memory, CPU time), raw connections that send anything, and the byte-exact check of the
// frames a viewer receives against the emulated camera's record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakecam_frame.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"

namespace camstream::load {

using namespace std::chrono_literals;
using e2e::Part;
using e2e::ServiceProcess;
using e2e::StreamViewer;

// What a process holds, read from /proc.
struct ProcessUsage {
  int descriptors = 0;
  int threads = 0;
  long rssKiB = 0;
  double cpuSeconds = 0;  // user + system
};
std::optional<ProcessUsage> usageOf(pid_t pid);

// The usage once it has stopped changing (the connection that waited for the port has ended).
ProcessUsage settledUsage(pid_t pid);

// Polls until the service holds no more descriptors and threads than `idle`; the last reading.
ProcessUsage waitUntilBackTo(pid_t pid, const ProcessUsage& idle, std::chrono::milliseconds limit = 30s);

// Raises this test process's soft open-files limit to its hard limit; returns the new limit.
std::uint64_t raiseOwnOpenFilesLimit();

// A raw TCP connection to 127.0.0.1:9090, non-blocking.
class RawConnection {
 public:
  RawConnection();
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Sends as much of `bytes` as the peer takes until `limit`; false when the peer stopped taking.
  bool sendAll(const std::string& bytes, std::chrono::milliseconds limit = 10s);
  // Reads until the peer closes, `atMost` bytes have arrived or the time runs out.
  struct Answer {
    std::string bytes;
    bool closed = false;  // the peer closed (FIN or RST)
  };
  // Stops early once `complete` says the bytes so far are a whole answer.
  Answer read(std::chrono::milliseconds limit, std::size_t atMost = 1 << 20,
              const std::function<bool(const std::string&)>& complete = {});
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The service under the emulator with a frame record, and the checks every case ends with.
using Env = std::map<std::string, std::string>;

class RecordedService {
 public:
  explicit RecordedService(Env env = {});
  RecordedService(const RecordedService&) = delete;
  RecordedService& operator=(const RecordedService&) = delete;
  ~RecordedService();
  ServiceProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }

  // Whether `part` is byte for byte the frame the camera delivered with its sequence number.
  bool isCapturedFrame(const Part& part);
  // Waits until the camera has handed out at least `count` frames; false at the limit.
  bool waitForCapturedFrames(std::size_t count, std::chrono::milliseconds limit = 10s);
  // A fresh viewer reads `count` parts; every one must be a captured frame (gtest failures).
  void expectViewerGetsExactFrames(int count = 30);

 private:
  std::string recordPath_;
  std::unique_ptr<ServiceProcess> process_;
  std::map<std::uint64_t, fakecam::RecordLine> record_;
};

std::uint32_t crcOf(const std::string& body);

}  // namespace camstream::load
