// The benchmark viewer: reads multipart/x-mixed-replace streams of the emulated camera's JPEG frames
// and, for every part, notes when its last byte arrived next to the capture time stamped in the frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camstream::bench {

// One delivered part.
struct PartSample {
  std::uint64_t seq = 0;
  std::uint64_t captureNs = 0;  // CLOCK_MONOTONIC, from the frame's "fakecam seq=.. mono_ns=.." comment
  std::uint64_t arrivedNs = 0;  // CLOCK_MONOTONIC when the recv() that held the frame's EOI returned
  std::uint64_t latencyNs() const { return arrivedNs > captureNs ? arrivedNs - captureNs : 0; }
};

std::uint64_t monotonicNs();

// Parses one connection's response as it arrives. A part ends with the JPEG's EOI marker (plus the
// zero padding the emulator may put after it), not with the next delimiter: a server that sends each
// frame ahead of the next part's header must not be charged for the time until the next frame.
class MultipartParser {
 public:
  MultipartParser();
  ~MultipartParser();
  MultipartParser(MultipartParser&&) noexcept;
  MultipartParser& operator=(MultipartParser&&) noexcept;

  // Feeds bytes received at `arrivedNs`; completed parts are appended to `out`. False once the
  // stream is malformed (error() says how); later calls do nothing.
  bool feed(const std::uint8_t* data, std::size_t size, std::uint64_t arrivedNs,
            std::vector<PartSample>& out);
  [[nodiscard]] const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Any number of viewers of http://127.0.0.1:9090/stream, served by one epoll loop.
class ViewerSet {
 public:
  ViewerSet();
  ~ViewerSet();  // closes every connection
  ViewerSet(const ViewerSet&) = delete;
  ViewerSet& operator=(const ViewerSet&) = delete;

  // Opens `count` more connections and sends each its request; false with error() when one fails.
  bool connect(std::size_t count);
  // Reads whatever arrives until `deadline`. False with error() when a stream breaks or ends.
  bool pump(std::chrono::steady_clock::time_point deadline);
  // Reads until the first byte of a response arrives; false at the deadline or when the stream ends.
  bool waitForFirstByte(std::chrono::steady_clock::time_point deadline);
  // Reads until `parts` more parts have arrived (over all viewers) or `deadline`.
  bool pumpParts(std::size_t parts, std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] std::size_t size() const;
  // Parts delivered since the last takeSamples().
  std::vector<PartSample> takeSamples();
  [[nodiscard]] std::size_t pendingSamples() const;
  [[nodiscard]] const std::string& error() const;

 private:
  bool readReady(int fd, std::size_t index);

  struct Connection;
  std::vector<Connection> connections_;
  int epoll_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::vector<PartSample> samples_;
  std::size_t bytes_ = 0;  // received over all connections
  std::string error_;
};

}  // namespace camstream::bench
