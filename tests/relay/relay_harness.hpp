// The pieces of the relay as the tests run them: nginx from the shipped
// configuration, the bridge as its unit starts it, and the two kinds of HLS
// viewer (one that fetches the playlist and its segments, one that decodes
// them with ffmpeg).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_process.hpp"

namespace camstream::relay {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the shipped configuration serves and listens.
inline constexpr std::uint16_t kHttpPort = 8080;
inline constexpr std::uint16_t kRtmpPort = 1935;
inline constexpr const char* kPlaylistPath = "/hls/camera.m3u8";

// A file of deploy/relay/.
std::string shippedFile(const std::string& name);

// nginx with the shipped configuration, in a throw-away prefix: the fragments
// as they are, with only their two directories (the HLS segments and the
// page, whose place the installation fills in) moved into places of the
// test's own.
class Nginx {
 public:
  Nginx();
  ~Nginx();  // stops it (SIGQUIT, then SIGKILL by PID)
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool started() const { return process_.has_value() && process_->started(); }
  // Waits until both of its ports accept connections.
  bool waitUntilServing(std::chrono::milliseconds limit);
  // The master and its workers.
  std::vector<pid_t> pids() const;
  std::string describe() const;

 private:
  testing::ScratchDirectory prefix_{"camstream-nginx"};
  std::optional<testing::TestProcess> process_;
};

// The bridge as camstream-relay.service runs it: the script of its ExecStart=,
// with the settings of the shipped /etc/default/camstream-relay in its
// environment, some of them changed by `changes`.
std::vector<std::string> bridgeCommand();
testing::ProcessOptions bridgeOptions(const std::map<std::string, std::string>& changes = {});
// RestartSec= of the unit: the pause before systemd starts the bridge again.
std::chrono::milliseconds bridgeRestartPause();

// The CPU time (user and system) that a process has used so far, in seconds.
double cpuSeconds(pid_t pid);
// The established TCP connections whose local port is `port`.
int establishedConnections(std::uint16_t port);

struct HttpResponse {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // keys in lower case
  std::string body;
};
// GET http://127.0.0.1:port/target with a connection of its own.
HttpResponse httpGet(std::uint16_t port, const std::string& target, std::chrono::milliseconds limit = 5s);

struct Playlist {
  std::uint64_t mediaSequence = 0;
  std::vector<std::string> segments;  // in order; segments[i] has number mediaSequence + i
};
std::optional<Playlist> parsePlaylist(const std::string& text);

// A viewer that does what an HLS player does with the network: it reads the
// playlist again and again and fetches every segment that is new in it,
// starting from the newest of the first playlist, checking each answer.
class SegmentFetcher {
 public:
  SegmentFetcher();
  ~SegmentFetcher();  // stops it
  SegmentFetcher(const SegmentFetcher&) = delete;
  SegmentFetcher& operator=(const SegmentFetcher&) = delete;

  struct Segment {
    std::uint64_t number;
    Clock::time_point fetchedAt;
  };
  struct Log {
    std::vector<Segment> segments;
    std::vector<std::string> problems;  // a bad answer, a segment missed
  };
  Log log() const;
  void stop();

 private:
  void run();
  void note(const std::string& problem);

  mutable std::mutex mutex_;
  Log log_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A viewer that decodes: ffmpeg reads the playlist and decodes every frame,
// and hands the top band of each picture, which holds the frame-number
// strip, to the test through a FIFO, which stamps it as it arrives.
class Decoder {
 public:
  Decoder(const std::string& url, int width);
  ~Decoder();  // stops it
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  struct Frame {
    std::optional<std::uint32_t> seq;  // nullopt: no readable strip
    std::uint64_t decodedNs;           // CLOCK_MONOTONIC, as the emulator's mono_ns
  };
  std::vector<Frame> frames() const;
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string describe() const;
  void stop();

 private:
  void read(int fd);

  testing::ScratchDirectory directory_{"camstream-decoder"};
  int width_;
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::optional<testing::TestProcess> process_;
};

// What ffprobe says of each stream of a file, after reading all of it: the
// KEY=VALUE lines of codec_type, codec_name, r_frame_rate, avg_frame_rate and
// nb_read_packets, one map a stream.
std::vector<std::map<std::string, std::string>> streamsOf(const std::string& file);
// The packets of a file's audio streams.
std::size_t audioPackets(const std::string& file);
// The frame rate that the H.264 stream of a file states in its sequence
// header (time_scale over twice num_units_in_tick); nullopt: none stated.
std::optional<double> statedFrameRate(const std::string& file);

// CLOCK_MONOTONIC in nanoseconds, the clock of the emulator's mono_ns.
std::uint64_t monotonicNs();

}  // namespace camstream::relay
