// The frame queue: the one hand-off between the capture task and the viewers.
//
// A bounded FIFO with one producer and any number of consumers, all of them
// coroutines on one event loop. push() suspends while the queue is full,
// pop() suspends while it is empty, and each frame goes to exactly one
// consumer: the one that has been waiting longest. Only the loop's thread
// ever touches it, so it needs no lock: a suspended coroutine is a handler
// parked in a line of waiters, and waking it posts that handler to its loop.
//
// Waiting coroutines belong to their loop: close or destroy the queue before
// that loop is destroyed.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "wait_line.hpp"

namespace camstream {

// One complete image exactly as the device delivered it; empty when the
// buffer carried no usable image.
using Frame = std::vector<std::uint8_t>;

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Hands the frame to the longest-waiting consumer, or queues it, waiting
  // while the queue is full. Returns false, dropping the frame, once the
  // queue is closed.
  boost::asio::awaitable<bool> push(Frame frame) {
    while (!closed_ && consumers_.empty() && frames_.size() >= capacity_) co_await producers_.wait();
    if (closed_) co_return false;
    if (!consumers_.empty()) {
      // Consumers wait only while the queue is empty, so this frame is the
      // oldest one there is: straight into the oldest waiter's hands.
      consumers_.wakeOldest(std::move(frame));
      co_return true;
    }
    frames_.push_back(std::move(frame));
    co_return true;
  }

  // The oldest frame, waiting while there is none; nullopt once the queue is
  // closed and drained.
  boost::asio::awaitable<std::optional<Frame>> pop() {
    if (!frames_.empty()) {
      Frame frame = std::move(frames_.front());
      frames_.pop_front();
      if (!producers_.empty()) producers_.wakeOldest(true);  // there is room now
      co_return frame;
    }
    if (closed_) co_return std::nullopt;
    co_return co_await consumers_.wait();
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

 private:
  const std::size_t capacity_;
  std::deque<Frame> frames_;
  WaitLine<std::optional<Frame>> consumers_;
  WaitLine<bool> producers_;
  bool closed_ = false;
};

}  // namespace camstream
