// A cancellation handle that poll(2) can wait on.
//
// Its owner cancels it once; whoever runs until then watches fd() next to
// its own descriptors. An eventfd becomes readable when written and stays
// readable while its counter is non-zero; nobody ever reads it, so once
// cancelled, every later poll() on it returns at once.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "error.hpp"

namespace camstream {

class Cancellation {
 public:
  // Should eventfd(2) fail (descriptor limit), fd() is -1, which poll(2)
  // skips; a waiter then still sees cancelled() when its own timeout ends.
  Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  ~Cancellation() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Idempotent and safe from any thread.
  void cancel() {
    if (cancelled_.exchange(true) || fd_ < 0) return;
    const std::uint64_t one = 1;
    // A non-blocking eventfd write of 1 fails only when the counter would
    // overflow, which a single write can never cause.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }

  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }

  // Readable (POLLIN) from the moment cancel() runs.
  [[nodiscard]] int fd() const { return fd_; }

  // What an operation refused or ended by the cancellation reports.
  [[nodiscard]] static Error error() { return Error("context canceled"); }

 private:
  const int fd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace camstream
