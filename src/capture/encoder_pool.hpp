// The encoder pool: raw frames from the capture task become JPEGs on threads of their own, never
// on the event loop, and come back to the loop in the order they were captured.
//
// The capture task hands each raw frame over on the loop; the pool copies it into one of its own
// buffers, laid out as TurboJPEG reads it, and the driver's buffer goes back to the driver at once. A few copies wait for an
// encoder (kWaitingFrames); when the encoders are behind, the oldest of them is dropped, counted
// and told in the log at most once a minute, so a backlog never grows. JPEGs are handed on in
// capture order: each encoder takes the oldest frame waiting, and what a fast encoder finishes
// waits for the frames before it. While the viewers' queue is full the raw frame last taken
// holds its driver buffer until there is room, so capture stands still as it does without
// encoding instead of dropping what nobody takes yet.
//
// Every encoded JPEG carries the frame's capture stamp (sequence and time) as a COM segment
// right after SOI: a viewer can tell frames apart and measure how old they are.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "capture/jpeg_encoder.hpp"
#include "delivery/frame_broadcast.hpp"
#include "delivery/frame_queue.hpp"

namespace camstream {

// Raw frames that may wait for an encoder beside those being encoded: enough to cover an encoder
// that is briefly late, few enough that a frame is never much older than the encode itself.
inline constexpr std::size_t kWaitingFrames = 2;
// The most encoder threads: beyond, a frame's encode and hand-over cost more than they save.
inline constexpr unsigned kMaxEncoders = 8;

struct EncoderSettings {
  RawLayout layout;
  int quality = 80;
  unsigned threads = 1;
  // Test builds only slow the encoders down with this (see --slow-encoders): zero otherwise.
  std::chrono::milliseconds slowdown{0};
};

// The encoder threads a stream of `width` x `height` at `fps` gets unless told otherwise: one for
// every kPixelsPerEncoder pixels a second, at most one per core but one, and at most kMaxEncoders.
inline constexpr double kPixelsPerEncoder = 40e6;
unsigned defaultEncoderThreads(std::uint32_t width, std::uint32_t height, std::uint32_t fps, unsigned cores);

// Where the JPEGs go, called on the loop. The capture task makes it from its queue or broadcast.
struct FrameOutlet {
  std::function<bool()> wanted;          // false: nobody would see a frame now, so none is encoded
  std::function<void()> skipped;         // a frame was captured that nobody wanted
  std::function<bool(Frame&)> offer;     // false: no room now, the frame stays with the caller
  std::function<void(std::function<void(bool open)>)> whenRoom;  // once offer() may take one again
};

// The outlets of the capture task: the viewers' queue (its room waited for on `loop`) and the
// broadcast, which takes every frame at once and wants one only while somebody watches.
FrameOutlet outletTo(FrameQueue& queue, const boost::asio::any_io_executor& loop);
FrameOutlet outletTo(FrameBroadcast& broadcast);

// The pool's counts, for the log and the tests.
struct EncoderCounts {
  std::uint64_t taken = 0;    // raw frames handed to the pool
  std::uint64_t dropped = 0;  // raw frames dropped because the encoders were behind
  std::uint64_t encoded = 0;  // JPEGs handed on
  std::uint64_t failed = 0;   // frames the encoder refused (short of a picture, say)
};

class EncoderPool : public std::enable_shared_from_this<EncoderPool> {
 public:
  // Loads TurboJPEG and starts `settings.threads` encoders, each with its own handle. The error
  // says what cannot be had: the library, a handle, a thread.
  static Result<std::shared_ptr<EncoderPool>> start(const boost::asio::any_io_executor& loop,
                                                    EncoderSettings settings);
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;
  // Stops every encoder and waits for it: at most one encode.
  ~EncoderPool();

  // On the loop, from here on: where the JPEGs go. A camera opened again feeds the pool anew.
  void feed(FrameOutlet outlet);
  // On the loop: a captured raw frame. `release` gives its driver buffer back; it is called once
  // the frame is copied, in this call or, while the outlet is full, once it has room.
  void take(std::span<const std::uint8_t> raw, CaptureStamp stamp, std::function<void()> release);

  [[nodiscard]] EncoderCounts counts() const;
  [[nodiscard]] const EncoderSettings& settings() const { return settings_; }

 private:
  // One raw frame, staged as the encoder reads it (see JpegEncoder::stage), and once encoded its
  // JPEG; the buffers stay with the job for the next frame.
  struct Job {
    std::vector<std::uint8_t> staged;
    bool whole = false;  // false: the frame was short of its picture
    CaptureStamp stamp;
    std::vector<std::uint8_t> jpeg;
    bool encoded = false;
  };

  EncoderPool(boost::asio::any_io_executor loop, EncoderSettings settings);
  void runEncoder(JpegEncoder& encoder);
  void encode(JpegEncoder& encoder, Job& job) const;
  Job* jobForNextFrame();
  void handOnFinished();
  void handOn(Frame frame);
  void waitForRoom();
  void tellDrops();
  void stopEncoders() noexcept;

  const boost::asio::any_io_executor loop_;
  const EncoderSettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::vector<std::unique_ptr<Job>> jobs_;  // every job ever made: at most kWaitingFrames + 2 * threads
  std::vector<Job*> idle_;
  std::deque<Job*> waiting_;                // oldest first
  std::map<std::uint64_t, Job*> finished_;  // by ticket: the order encoders took them in
  std::uint64_t nextTicket_ = 0;
  bool stopping_ = false;
  EncoderCounts counts_;

  // The loop's alone.
  std::uint64_t nextToHandOn_ = 0;
  std::optional<FrameOutlet> outlet_;
  std::deque<Frame> ready_;              // in order, for an outlet that had no room
  std::function<void()> heldRelease_;    // the driver buffer held while ready_ waits
  bool waitingForRoom_ = false;
  std::optional<std::chrono::steady_clock::time_point> droppedToldAt_;
  std::uint64_t droppedTold_ = 0;

  std::vector<std::thread> threads_;
};

}  // namespace camstream
