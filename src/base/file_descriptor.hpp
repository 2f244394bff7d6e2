// Sole owner of a file descriptor: the camera node, pipes to child processes,
// an eventfd. Descriptors that Asio waits on belong to Asio's own objects.
#pragma once

#include <unistd.h>

#include <utility>

#include "base/error.hpp"

namespace camstream {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = other.release();
    }
    return *this;
  }
  ~FileDescriptor() { (void)close(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // close(2) with its outcome; the descriptor is gone either way. Linux
  // releases it even when close reports EINTR, so it is never closed twice:
  // the number may already belong to someone else.
  Status close() {
    if (fd_ < 0) return Status::success();
    if (::close(release()) != 0) return Error::fromErrno(errno);
    return Status::success();
  }

 private:
  int fd_;
};

}  // namespace camstream
