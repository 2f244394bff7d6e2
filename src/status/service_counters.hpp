// What the service counts while it runs, for --status: plain increments on the loop's thread at
// a few points of capture, delivery and the listener. Nothing is computed until /state or
// /metrics asks, so counting costs a few additions per frame whether or not anybody looks.
//
// The counters belong to the thread that runs the loop (one per thread, so that servers and
// cameras of tests that run on other threads never share one), and need no lock. With --loops,
// each further loop counts its own viewers' deliveries; a report asks every loop for a copy of
// its counters and adds them up (status/loop_snapshots.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace camstream::status {

using Clock = std::chrono::steady_clock;

// A Prometheus histogram with fixed upper bounds: counts per bucket (not cumulative; the text
// format adds them up), the sum and the count of every observation.
template <std::size_t Buckets>
struct Histogram {
  std::array<double, Buckets> upperBounds{};
  std::array<std::uint64_t, Buckets + 1> counts{};  // the last one: above every bound (+Inf)
  double sum = 0;
  std::uint64_t count = 0;

  void observe(double value) {
    std::size_t bucket = 0;
    while (bucket < Buckets && value > upperBounds[bucket]) ++bucket;
    ++counts[bucket];
    sum += value;
    ++count;
  }
  // The observations of a histogram with the same bounds.
  void add(const Histogram& other) {
    for (std::size_t bucket = 0; bucket <= Buckets; ++bucket) counts[bucket] += other.counts[bucket];
    sum += other.sum;
    count += other.count;
  }
};

// Frames captured per whole second over the last few seconds, in buckets by second.
class RateWindow {
 public:
  static constexpr std::int64_t kSeconds = 5;

  void tick(Clock::time_point at) {
    const std::int64_t second = secondOf(at);
    advanceTo(second);
    ++counts_[slot(second)];
  }
  // Frames per second over the kSeconds whole seconds before the current one.
  double perSecond(Clock::time_point now) {
    const std::int64_t second = secondOf(now);
    advanceTo(second);
    std::uint64_t frames = 0;
    for (std::int64_t back = 1; back <= kSeconds; ++back) frames += counts_[slot(second - back)];
    return static_cast<double>(frames) / kSeconds;
  }

 private:
  static std::int64_t secondOf(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  }
  static std::size_t slot(std::int64_t second) { return static_cast<std::size_t>(second % (kSeconds + 1)); }
  // Empties the buckets of the seconds that passed without a frame.
  void advanceTo(std::int64_t second) {
    if (second <= current_) return;
    const std::int64_t passed = second - current_;
    for (std::int64_t step = 1; step <= passed && step <= kSeconds + 1; ++step) counts_[slot(current_ + step)] = 0;
    current_ = second;
  }

  std::array<std::uint32_t, kSeconds + 1> counts_{};
  std::int64_t current_ = 0;
};

// When each of the last frames was captured, by the address of its bytes: a frame keeps its
// bytes wherever it goes (queue, broadcast, a viewer's write), so the write that sends its first
// byte finds its capture time without the frame carrying one. More entries than frames can be
// alive at once (capture buffers, frame queue and one broadcast frame): a frame still held is
// never pushed out; bytes reused by a newer frame find the newer entry first.
class CaptureStamps {
 public:
  static constexpr std::size_t kEntries = 128;

  void stamp(const void* bytes, Clock::time_point at) {
    next_ = (next_ + 1) % kEntries;
    entries_[next_] = {bytes, at};
  }
  // The capture time of the frame whose bytes start at `bytes`; false when it is not known
  // (a placeholder picture, say).
  bool capturedAt(const void* bytes, Clock::time_point& at) const {
    for (std::size_t back = 0; back < kEntries; ++back) {
      const Entry& entry = entries_[(next_ + kEntries - back) % kEntries];
      if (entry.bytes == nullptr) return false;
      if (entry.bytes == bytes) {
        at = entry.at;
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    const void* bytes = nullptr;
    Clock::time_point at{};
  };
  std::array<Entry, kEntries> entries_{};
  std::size_t next_ = 0;
};

// Why a connection was closed before it could send a request.
enum class Refusal : std::size_t {
  AtLimit,    // at the connection limit with no idle connection to close: the new one went
  Displaced,  // an idle connection closed at the limit to make room for a new one
  Shortage,   // no memory (or descriptor records) for it
  Count
};

struct ServiceCounters {
  // Capture: every buffer the driver handed over, and what became of it.
  std::uint64_t framesCaptured = 0;
  std::uint64_t framesEmpty = 0;   // carried no usable image
  std::uint64_t framesBroken = 0;  // not a whole JPEG
  std::uint64_t framesDropped = 0; // went to no viewer: broken ones with --drop-broken, in a broadcast those nobody wanted
  std::uint64_t framesUnencoded = 0;  // raw frames (--format) dropped because every encoder was busy
  Clock::time_point newestFrameAt{};  // of the newest non-empty frame; the epoch before the first
  RateWindow captureRate;
  CaptureStamps stamps;

  // Delivery: the parts begun for viewers, their frames' bytes, and frames a broadcast viewer
  // skipped to keep up.
  std::uint64_t framesSent = 0;
  std::uint64_t framesSkipped = 0;
  std::uint64_t bytesSent = 0;

  // The listener and the gate.
  std::uint64_t connectionsAccepted = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(Refusal::Count)> connectionsRefused{};
  std::uint64_t authRefusals = 0;

  // From capture to the write that sends a frame's first byte, in seconds; frame sizes in bytes.
  Histogram<12> firstByteSeconds{{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5}};
  Histogram<9> frameBytes{{16384, 32768, 65536, 131072, 262144, 524288, 1048576, 2097152, 4194304}};

  // Capture hooks: a buffer dequeued, of `size` bytes (0: no usable image), whole JPEG or not.
  void captured(std::size_t size, bool wholeJpeg, Clock::time_point at) {
    ++framesCaptured;
    captureRate.tick(at);
    if (size == 0) {
      ++framesEmpty;
      return;
    }
    newestFrameAt = at;
    if (!wholeJpeg) ++framesBroken;
    frameBytes.observe(static_cast<double>(size));
  }
  // The frame copied from that buffer, which goes to the viewers.
  void copied(const void* bytes, Clock::time_point at) { stamps.stamp(bytes, at); }

  // Delivery hook: the first write of a part of `size` bytes of frame bytes begins now.
  void partBegun(const void* bytes, std::size_t size, Clock::time_point now) {
    ++framesSent;
    bytesSent += size;
    Clock::time_point at;
    if (stamps.capturedAt(bytes, at)) firstByteSeconds.observe(std::chrono::duration<double>(now - at).count());
  }

  void refused(Refusal why) { ++connectionsRefused[static_cast<std::size_t>(why)]; }

  // Adds what another loop's thread counted. Only its counts: the capture's rate, its newest
  // frame and its stamps stay this loop's, where the capture runs.
  void add(const ServiceCounters& other) {
    framesCaptured += other.framesCaptured;
    framesEmpty += other.framesEmpty;
    framesBroken += other.framesBroken;
    framesDropped += other.framesDropped;
    framesUnencoded += other.framesUnencoded;
    framesSent += other.framesSent;
    framesSkipped += other.framesSkipped;
    bytesSent += other.bytesSent;
    connectionsAccepted += other.connectionsAccepted;
    for (std::size_t why = 0; why < connectionsRefused.size(); ++why) connectionsRefused[why] += other.connectionsRefused[why];
    authRefusals += other.authRefusals;
    firstByteSeconds.add(other.firstByteSeconds);
    frameBytes.add(other.frameBytes);
  }
};

// The loop thread's counters.
inline thread_local constinit ServiceCounters counters{};

}  // namespace camstream::status
