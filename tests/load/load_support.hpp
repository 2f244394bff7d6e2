// Helpers of the load and fault suite: what the service process holds (descriptors, threads,
// memory, CPU time), raw connections that send anything, and the byte-exact check of the
// frames a viewer receives against the emulated camera's record.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  long rssAnonKiB = 0;    // the anonymous part of the RSS: the heap and stacks, not the mapped files
  double cpuSeconds = 0;  // user + system
};
std::optional<ProcessUsage> usageOf(pid_t pid);

// The usage once it has stopped changing (the connection that waited for the port has ended).
ProcessUsage settledUsage(pid_t pid);

// Polls until the service holds no more descriptors and threads than `idle`; the last reading.
ProcessUsage waitUntilBackTo(pid_t pid, const ProcessUsage& idle, std::chrono::milliseconds limit = 30s);

// Raises this test process's soft open-files limit to its hard limit; returns the new limit.
std::uint64_t raiseOwnOpenFilesLimit();

// Enough descriptors for the test process, and for the service it starts, which inherits the
// limit: each holds one end of every connection. Raises the hard limit too where allowed.
bool allowDescriptors(rlim_t wanted);

// A client's connection to the service, whatever it is carried over (see transport.hpp).
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual bool connected() const = 0;
  // Sends as much of `bytes` as the peer takes until `limit`; false when the peer stopped taking.
  virtual bool sendAll(const std::string& bytes, std::chrono::milliseconds limit = 10s) = 0;
  // Reads until the peer closes, `atMost` bytes have arrived or the time runs out.
  struct Answer {
    std::string bytes;
    bool closed = false;  // the peer closed (FIN or RST)
  };
  // Stops early once `complete` says the bytes so far are a whole answer.
  virtual Answer read(std::chrono::milliseconds limit, std::size_t atMost = 1 << 20,
                      const std::function<bool(const std::string&)>& complete = {}) = 0;
  // Whether the peer has closed (FIN or RST), without waiting; bytes it sent before are dropped.
  virtual bool closedByPeer() = 0;
  virtual int fd() const = 0;
};

// A raw TCP connection to 127.0.0.1:9090, non-blocking.
class RawConnection final : public PeerConnection {
 public:
  // A receive buffer of `receiveBuffer` bytes (SO_RCVBUF, set before connecting so that the
  // window is small from the start), or the system's default for 0.
  explicit RawConnection(int receiveBuffer = 0);
  ~RawConnection() override;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const override { return fd_ >= 0; }
  bool sendAll(const std::string& bytes, std::chrono::milliseconds limit = 10s) override;
  Answer read(std::chrono::milliseconds limit, std::size_t atMost = 1 << 20,
              const std::function<bool(const std::string&)>& complete = {}) override;
  bool closedByPeer() override;
  int fd() const override { return fd_; }

 private:
  int fd_ = -1;
};

// The service under the emulator with a frame record, and the checks every case ends with.
using Env = std::map<std::string, std::string>;

class RecordedService {
 public:
  explicit RecordedService(Env env = {}, std::vector<std::string> args = {});
  RecordedService(const RecordedService&) = delete;
  RecordedService& operator=(const RecordedService&) = delete;
  ~RecordedService();
  ServiceProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }

  // Whether `part` is byte for byte the frame the camera delivered with its sequence number.
  bool isCapturedFrame(const Part& part);
  bool isCapturedFrame(std::uint64_t seq, std::size_t bytes, std::uint32_t crc);
  // Waits until the camera has handed out at least `count` frames; false at the limit.
  bool waitForCapturedFrames(std::size_t count, std::chrono::milliseconds limit = 10s);
  // A fresh viewer on `port` (see Route) reads `count` parts; every one must be a captured frame
  // (gtest failures).
  void expectViewerGetsExactFrames(int count = 30, std::uint16_t port = 9090);

 private:
  std::string recordPath_;
  std::unique_ptr<ServiceProcess> process_;
  std::map<std::uint64_t, fakecam::RecordLine> record_;
};

std::uint32_t crcOf(const std::string& body);

// What a viewer kept of a part: enough to check it against the record and the camera's clock.
struct ReceivedPart {
  std::uint64_t seq = 0;
  std::uint64_t monoNs = 0;  // the camera's capture stamp
  std::size_t bytes = 0;
  std::uint32_t crc = 0;
  std::chrono::steady_clock::time_point arrived;
};

// A viewer that reads the stream on a thread of its own from construction until stop() (or
// its destruction), for tests that watch it while they do something else.
class BackgroundViewer {
 public:
  // Connects to 127.0.0.1:`port`: the service, or a Route to it.
  explicit BackgroundViewer(std::uint16_t port = 9090);
  ~BackgroundViewer();
  BackgroundViewer(const BackgroundViewer&) = delete;
  BackgroundViewer& operator=(const BackgroundViewer&) = delete;

  // Waits until it has received `count` parts in all; false at the limit or once it has ended.
  bool waitForParts(std::size_t count, std::chrono::milliseconds limit = 10s) const;
  // The parts so far.
  std::vector<ReceivedPart> parts() const;
  // The parts that arrived at or after `from`.
  std::vector<ReceivedPart> partsSince(std::chrono::steady_clock::time_point from) const;
  // Ends the reading; afterwards why it ended, if not by stop() (empty otherwise).
  std::string stop();
  // The viewer's local port, which the service sees as the peer's.
  std::uint16_t localPort() const { return port_; }

 private:
  void run();

  StreamViewer viewer_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<ReceivedPart> parts_;
  std::string ended_;  // why reading ended by itself
  bool done_ = false;
  std::thread thread_;
};

// Frames per second of the camera's clock that a viewer received: the parts after the first
// over the stamps' span. Frames dealt to someone else, or a camera that fell behind, lower it.
double receivedFps(const std::vector<ReceivedPart>& parts);
// The first gap in the sequence numbers, as "frame A is followed by B"; empty when there is none.
std::string firstGap(const std::vector<ReceivedPart>& parts);

// A TCP socket of the service's side (local port 9090) as `ss -tanm` shows it in this
// network namespace.
struct ServiceSocket {
  std::string state;  // ESTAB, CLOSE-WAIT, LISTEN...
  std::uint16_t peerPort = 0;
  long receiveQueue = 0;
  long sendQueue = 0;    // bytes not yet acknowledged by the peer
  long wmemQueued = -1;  // skmem w: what the send queue holds, with the kernel's own overhead
};
// nullopt when ss could not be run.
std::optional<std::vector<ServiceSocket>> serviceSockets();

}  // namespace camstream::load
