// The frame queue: the one hand-off between the capture task and the viewers.
//
// A bounded FIFO with one producer and any number of consumers. push() waits
// while the queue is full, pop() waits while it is empty, and each frame goes
// to exactly one consumer: the one that has been waiting longest. A plain
// condition variable wakes an arbitrary waiter, so every waiting consumer gets
// a slot of its own, queued in arrival order, and push() fills the oldest slot
// directly. Consumers only wait while the queue is empty, so a frame never
// sits in the queue while somebody waits for one.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
  bool push(Frame frame) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return closed_ || !waiters_.empty() || frames_.size() < capacity_; });
    if (closed_) return false;
    if (!waiters_.empty()) {
      // Consumers wait only while the queue is empty, so this frame is the
      // oldest one there is: straight into the oldest waiter's hands.
      Waiter* oldest = waiters_.front();
      waiters_.pop_front();
      oldest->frame = std::move(frame);
      // Notified under the lock: the waiter cannot return and destroy its
      // condition variable before we are done with it.
      oldest->wake.notify_one();
      return true;
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  // The oldest frame, waiting while there is none; nullopt once the queue is
  // closed and drained.
  std::optional<Frame> pop() {
    std::unique_lock lock(mutex_);
    if (!frames_.empty()) {
      Frame frame = std::move(frames_.front());
      frames_.pop_front();
      notFull_.notify_one();
      return frame;
    }
    if (closed_) return std::nullopt;

    Waiter me;
    waiters_.push_back(&me);
    notFull_.notify_one();  // a producer waiting on a full queue can hand over now
    me.wake.wait(lock, [&] { return me.frame.has_value() || closed_; });
    if (me.frame) return std::move(me.frame);  // push() has already taken `me` off the list
    // Closed: `me` leaves the list before it goes out of scope.
    // cppcheck-suppress danglingLifetime
    std::erase(waiters_, &me);
    return std::nullopt;
  }

  // No further frames will come: wakes every waiting consumer. Frames still
  // queued are handed out before pop() reports the close.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Waiter* waiter : waiters_) waiter->wake.notify_one();
    notFull_.notify_all();
  }

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  // Lives on the stack of the pop() that waits; push() fills it in.
  struct Waiter {
    std::condition_variable wake;
    std::optional<Frame> frame;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::deque<Frame> frames_;
  std::deque<Waiter*> waiters_;
  bool closed_ = false;
};

}  // namespace camstream
