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

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
      std::shared_ptr<Waiter> oldest = std::move(waiters_.front());
      waiters_.pop_front();
      oldest->frame = std::move(frame);
      // Posted after the unlock, so the consumer never wakes only to block
      // on our mutex; our reference keeps its slot alive meanwhile.
      lock.unlock();
      oldest->post();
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

    // One slot per consumer thread, reused by its every wait.
    static thread_local const std::shared_ptr<Waiter> me = std::make_shared<Waiter>();
    waiters_.push_back(me);
    notFull_.notify_one();  // a producer waiting on a full queue can hand over now
    lock.unlock();
    me->await();  // push() or close() has taken `me` off the list
    return std::exchange(me->frame, std::nullopt);
  }

  // No further frames will come: wakes every waiting consumer. Frames still
  // queued are handed out before pop() reports the close.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    std::deque<std::shared_ptr<Waiter>> waiting = std::move(waiters_);
    waiters_.clear();
    notFull_.notify_all();
    lock.unlock();
    for (const std::shared_ptr<Waiter>& waiter : waiting) waiter->post();  // with no frame: closed
  }

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  // A consumer thread's place in the line of waiters. push() puts the frame
  // in under the lock and posts after it, so the consumer wakes straight
  // into its frame: a condition variable would wake it into the mutex,
  // which glibc then marks contended and so costs another futex call. A
  // post can come late, after the consumer saw it and returned: its next
  // wait then sees a spurious FUTEX_WAKE and sleeps on.
  struct Waiter {
    std::optional<Frame> frame;
    std::atomic<std::uint32_t> posted{0};

    void post() {
      posted.store(1, std::memory_order_release);
      futex(FUTEX_WAKE_PRIVATE, 1);
    }
    void await() {
      // FUTEX_WAIT returns at once when the post came first (EAGAIN), and on
      // signals (EINTR): the loop looks again either way.
      while (posted.load(std::memory_order_acquire) == 0) futex(FUTEX_WAIT_PRIVATE, 0);
      posted.store(0, std::memory_order_relaxed);
    }
    void futex(int operation, std::uint32_t value) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&posted), operation, value, nullptr, nullptr, 0);
    }
  };
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4,
                "a futex word is a plain 32-bit integer");

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::deque<Frame> frames_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool closed_ = false;
};

}  // namespace camstream
