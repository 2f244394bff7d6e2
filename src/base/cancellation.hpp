// A cancellation handle: its owner cancels it once, from any thread, and
// whatever runs until then learns of it through a callback it registered.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace camstream {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Idempotent and safe from any thread: the registered callbacks run once,
  // on the cancelling thread.
  void cancel() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_.exchange(true)) return;
      callbacks = std::move(callbacks_);
    }
    for (std::function<void()>& callback : callbacks) callback();
  }

  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }

  // `callback` runs when the handle is cancelled, at once when it already
  // is. It runs on the cancelling thread, so it should only hand the news
  // on (post it to a loop, say).
  void onCancel(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  // What an operation refused or ended by the cancellation reports.
  [[nodiscard]] static Error error() { return Error("context canceled"); }

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace camstream
