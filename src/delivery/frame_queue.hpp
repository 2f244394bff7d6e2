// The frame queue: the one hand-off between the capture task and the viewers.
//
// A bounded FIFO with one producer and any number of consumers, all of them
// on one event loop. push() suspends while the queue is full (offer() and
// whenRoom() do the same for a producer that is no coroutine), pop()
// suspends while it is empty, and each frame goes to exactly one consumer:
// the one that has been waiting longest. Only the loop's thread ever touches
// it, so it needs no lock: a suspended coroutine is a handler parked in a
// line of waiters, and waking it posts that handler to its loop.
//
// Waiters belong to their loop: close or destroy the queue before that loop
// is destroyed.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "capture/frame_storage.hpp"
#include "delivery/wait_line.hpp"

namespace camstream {

// One complete image exactly as the device delivered it; empty when the
// buffer carried no usable image. Its bytes live in blocks that freed frames leave for the next.
using Frame = std::vector<std::uint8_t, FrameAllocator<std::uint8_t>>;

// A consumer that can often be done with a frame within the producer's own call, without its
// coroutine resuming: a stream writes the frame to its socket there and then, and only what the
// socket cannot take yet is left for its coroutine. The line it waits in lets go of it when
// either of the two goes.
class FrameTaker : public LineTaker {
 public:
  // True: done with `frame`, which may be gone after the call; the consumer waits on for the next
  // one. False: its coroutine resumes with the frame and finishes with it. Must not touch the
  // queue or broadcast that calls it.
  virtual bool takeAtOnce(const Frame& frame) noexcept = 0;

 protected:
  ~FrameTaker() = default;
};

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Hands the frame to the longest-waiting consumer, or queues it, waiting while the queue is
  // full. Returns false, dropping the frame, once the queue is closed.
  boost::asio::awaitable<bool> push(Frame frame) {
    while (!offer(frame)) {
      if (closed_) co_return false;
      co_await producers_.wait();
    }
    co_return true;
  }

  // push() for a producer that is not a coroutine: the same hand-over, but never waiting. False
  // leaves the frame with the caller: the queue is full (see whenRoom()) or closed.
  bool offer(Frame& frame) {
    if (closed_) return false;
    newestFrameBytes_ = frame.size();
    if (!consumers_.empty()) {
      // Consumers wait only while the queue is empty, so this frame is the oldest one there is:
      // straight into the oldest waiter's hands.
      handToOldestConsumer(frame);
      return true;
    }
    if (frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
    return true;
  }

  // Calls `handler` (void(bool open)), bound to the loop's executor, once a pop has made room or
  // the queue has closed.
  template <typename Handler>
  void whenRoom(Handler handler) {
    producers_.waitWith(std::move(handler));
    if (closed_) producers_.wakeAll(false);
  }

  // The oldest frame, waiting while there is none; nullopt once the queue is closed and
  // drained. A consumer that names a taker may be handed frames through it while it waits.
  boost::asio::awaitable<std::optional<Frame>> pop(FrameTaker* taker = nullptr) {
    if (!frames_.empty()) {
      Frame frame = std::move(frames_.front());
      frames_.pop_front();
      if (!producers_.empty()) producers_.wakeOldest(true);  // there is room now
      co_return frame;
    }
    if (closed_) co_return std::nullopt;
    co_return co_await consumers_.wait(std::nullopt, taker);
  }

  // The consumer that waits with `taker` stops waiting and resumes with nullopt, as if the queue
  // had closed: its viewer has gone. Nothing happens when it is not waiting.
  void leave(FrameTaker* taker) {
    if (taker != nullptr) consumers_.wakeTaker(*taker, std::nullopt);
  }

  // No further frames will come: wakes every waiting consumer and producer.
  // Frames still queued are handed out before pop() reports the close.
  void close() {
    closed_ = true;
    consumers_.wakeAll(std::nullopt);
    producers_.wakeAll(false);
  }

  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t size() const { return frames_.size(); }
  [[nodiscard]] std::size_t waitingConsumers() const { return consumers_.size(); }
  // The size of the last frame offered: what a new consumer may expect its frames to be like.
  [[nodiscard]] std::size_t newestFrameBytes() const { return newestFrameBytes_; }

 private:
  void handToOldestConsumer(Frame& frame) {
    FrameTaker* taker = consumers_.oldestTaker();
    if (taker != nullptr && taker->takeAtOnce(frame)) {
      consumers_.keepOldestWaiting();  // done with it, and back at the end of the line
      return;
    }
    consumers_.wakeOldest(std::move(frame));
  }

  const std::size_t capacity_;
  std::deque<Frame> frames_;
  WaitLine<std::optional<Frame>, FrameTaker> consumers_;
  WaitLine<bool> producers_;
  bool closed_ = false;
  std::size_t newestFrameBytes_ = 0;
};

}  // namespace camstream
