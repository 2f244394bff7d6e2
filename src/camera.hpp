// The V4L2 camera: open and configure the device, report it, and run the
// capture task that feeds the frame queue.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cancellation.hpp"
#include "error.hpp"
#include "frame_queue.hpp"

namespace camstream {

enum class IOMethod { MemoryMapped };

// What the opener asks for; applied before the first request to the device.
struct CameraConfig {
  IOMethod ioMethod = IOMethod::MemoryMapped;
  v4l2_pix_format pixFormat{};
  std::uint32_t bufferCount = 0;
  std::uint32_t fps = 0;
};

// One setting, applied to the configuration in the order given to open().
using CameraOption = std::function<void(CameraConfig&)>;
CameraOption withIOMethod(IOMethod method);
CameraOption withPixFormat(v4l2_pix_format format);
CameraOption withFPS(std::uint32_t fps);
CameraOption withBufferCount(std::uint32_t count);

// Called once, on the capture thread, when capture fails for good.
using CaptureFailureHandler = std::function<void(const Error&)>;

// Sole owner of a file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release();
  // close(2) with its outcome; the descriptor is gone either way.
  Status close();

 private:
  int fd_;
};

// Sole owner of one mmap(2)ed driver buffer.
class MappedBuffer {
 public:
  MappedBuffer(void* address, std::size_t length) : address_(address), length_(length) {}
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  ~MappedBuffer();

  [[nodiscard]] const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
  [[nodiscard]] std::size_t size() const { return length_; }
  // munmap(2) with its outcome; on failure the mapping stays owned.
  Status unmap();

 private:
  void* address_;
  std::size_t length_;
};

class Camera {
 public:
  static Result<std::unique_ptr<Camera>> open(std::string path, std::vector<CameraOption> options);
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  // Stops a running capture task and waits for it.
  ~Camera();

  // "driver: %s; card: %s; bus info: %s"
  [[nodiscard]] std::string capabilityReport() const;
  [[nodiscard]] Result<v4l2_pix_format> currentFormat() const;

  // Starts streaming and the capture task, which runs until `cancellation`
  // is cancelled or the device fails; then the frame queue is closed.
  Status start(std::shared_ptr<Cancellation> cancellation, CaptureFailureHandler onFailure);

  // Capacity: the buffer count configured at open, whatever the driver grants.
  FrameQueue& frames() { return *frames_; }
  // The count the driver granted once started; the configured one before.
  [[nodiscard]] std::uint32_t bufferCount() const { return config_.bufferCount; }
  // Set by start(); cleared once the capture task has stopped the stream.
  [[nodiscard]] bool streaming() const { return streaming_.load(); }

 private:
  Camera(std::string path, FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  Status configure();
  Status queryCapabilities();
  Error closeAfterFailure(Error failure, std::string_view closeLayout);
  void resetCrop();
  Status setPixFormat();
  Status setFPS();

  Status requestBuffers();
  Status mapBuffers();
  Status streamOn();

  void capture(std::shared_ptr<Cancellation> cancellation, CaptureFailureHandler onFailure);
  // What one wait of the capture task ended with.
  enum class Wake { Stopped, Ready, DeviceError };
  std::optional<Error> captureUntilStopped(const Cancellation& cancellation);
  Result<Wake> waitForBuffer(const Cancellation& cancellation) const;
  Result<std::optional<v4l2_buffer>> dequeue() const;
  Frame copyFrame(const v4l2_buffer& buffer) const;
  Status requeue(std::uint32_t index) const;
  void stopStreaming();

  std::string path_;
  FileDescriptor fd_;
  std::string driver_;
  std::string card_;
  std::string busInfo_;
  std::uint32_t version_ = 0;
  std::uint32_t capabilities_ = 0;
  std::uint32_t deviceCapabilities_ = 0;
  std::uint32_t bufType_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  CameraConfig config_;
  std::vector<MappedBuffer> buffers_;
  std::atomic<bool> streaming_{false};
  std::unique_ptr<FrameQueue> frames_;

  // The destructor's own way to end the capture task, apart from the
  // caller's handle.
  Cancellation stop_;
  std::thread captureTask_;
};

}  // namespace camstream
