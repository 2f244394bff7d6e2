// The frame broadcast: every viewer gets every frame, from one shared copy.
//
// The capture task publishes each frame it copies once, immutable and reference-counted; every
// viewer writes it from that copy. A viewer that is ready for a frame takes the newest one it has
// not sent, so a viewer slower than the camera skips frames instead of falling behind: it never
// holds more than the frame it is writing, and nobody ever waits for it. While nobody watches,
// the capture task does not copy at all. Like the frame queue, it lives on one loop and needs no
// lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "delivery/frame_queue.hpp"
#include "delivery/wait_line.hpp"

namespace camstream {

using SharedFrame = std::shared_ptr<const Frame>;

struct PublishedFrame {
  SharedFrame frame;  // null: the broadcast is closed (or the wait was cancelled)
  std::uint64_t number = 0;  // counts published frames from 1
  std::chrono::steady_clock::time_point at;  // when it was published
  bool placeholder = false;  // a picture that stands in for the camera's while it is away
};

// Carries what a broadcast publishes to viewers that another loop serves; called on the
// broadcast's own loop.
class BroadcastRelay {
 public:
  // Somebody on the other side watches or waits for a frame.
  [[nodiscard]] virtual bool wanted() const = 0;
  virtual void published(const PublishedFrame& frame) = 0;
  virtual void skipped() = 0;
  virtual void closed() = 0;

 protected:
  ~BroadcastRelay() = default;
};

class FrameBroadcast {
 public:
  FrameBroadcast() = default;
  FrameBroadcast(const FrameBroadcast&) = delete;
  FrameBroadcast& operator=(const FrameBroadcast&) = delete;

  // Whether the next frame is worth a copy: somebody watches or waits for one.
  [[nodiscard]] bool wanted() const {
    return viewers_ > 0 || !waiting_.empty() || (relay_ != nullptr && relay_->wanted());
  }

  // Everything published from now on goes to `relay` too; before the first frame.
  void relayTo(BroadcastRelay* relay) { relay_ = relay; }

  // The frame becomes the newest; everyone who waits for one resumes with it.
  // A waiter that named a taker may be done with it in this call, and waits on for the next.
  void publish(Frame frame, bool placeholder = false) {
    republish({std::make_shared<const Frame>(std::move(frame)), newest_.number + 1, std::chrono::steady_clock::now(),
               placeholder});
    if (relay_ != nullptr) relay_->published(newest_);
  }

  // A frame another broadcast published, with its number and time, becomes the newest here.
  void republish(PublishedFrame published) {
    newest_ = std::move(published);
    const Frame& bytes = *newest_.frame;
    waiting_.wakeAllBut(newest_, [&bytes](FrameTaker* taker) { return taker != nullptr && taker->takeAtOnce(bytes); });
  }

  // The camera captured a frame that nobody wanted: the newest one published is no longer the
  // newest picture, and must not be shown as such to whoever comes next.
  void skipped() {
    newest_.frame.reset();
    if (relay_ != nullptr) relay_->skipped();
  }

  // The newest frame published after frame number `after`, at once when there is one, else the
  // next one published. A null frame once the broadcast is closed, or when the wait is
  // cancelled (by a timer it races with, say).
  // While it waits, frames may be handed to `taker` instead.
  boost::asio::awaitable<PublishedFrame> next(std::uint64_t after, FrameTaker* taker = nullptr) {
    if (newest_.frame && newest_.number > after) co_return newest_;
    if (closed_) co_return PublishedFrame{};
    co_return co_await waiting_.wait(PublishedFrame{}, taker);
  }

  // The viewer that waits with `taker` stops waiting and resumes with a null frame: it has gone.
  // Nothing happens when it is not waiting.
  void leave(FrameTaker* taker) {
    if (taker != nullptr) waiting_.wakeTaker(*taker, PublishedFrame{});
  }

  // No more frames: everyone waiting resumes with a null frame.
  void close() {
    closed_ = true;
    newest_.frame.reset();
    waiting_.wakeAll(PublishedFrame{});
    if (relay_ != nullptr) relay_->closed();
  }

  // Counts a viewer from its first frame to its last, writing or waiting.
  class Viewer {
   public:
    explicit Viewer(FrameBroadcast& broadcast) : broadcast_(broadcast) { ++broadcast_.viewers_; }
    ~Viewer() { --broadcast_.viewers_; }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

   private:
    FrameBroadcast& broadcast_;
  };

  [[nodiscard]] std::size_t viewers() const { return viewers_; }
  // The number of the newest frame published; 0 before the first.
  [[nodiscard]] std::uint64_t newestNumber() const { return newest_.number; }
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

 private:
  PublishedFrame newest_;
  WaitLine<PublishedFrame, FrameTaker> waiting_;
  std::size_t viewers_ = 0;
  bool closed_ = false;
  BroadcastRelay* relay_ = nullptr;
};

}  // namespace camstream
