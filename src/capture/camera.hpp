// The V4L2 camera: open and configure the device, report it, and run the
// capture task that feeds the frame queue.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "capture/camera_controls.hpp"
#include "delivery/frame_broadcast.hpp"
#include "delivery/frame_queue.hpp"

namespace camstream {

class EncoderPool;

namespace detail {
// What the capture task shares with the camera: it lives as long as either of them.
struct CaptureStream;
}  // namespace detail

enum class IOMethod { MemoryMapped };

// What the opener asks for; applied before the first request to the device.
struct CameraConfig {
  IOMethod ioMethod = IOMethod::MemoryMapped;
  v4l2_pix_format pixFormat{};
  std::uint32_t bufferCount = 0;
  std::uint32_t fps = 0;
  // Frames that are not a whole JPEG are dropped and counted here instead of passed on.
  std::shared_ptr<struct BrokenFrameTally> dropBroken;
};

// The frames dropped for not being a whole JPEG, by every camera that shares it: a camera opened
// again after a failure goes on counting, and on telling at most once a minute.
struct BrokenFrameTally {
  std::uint64_t dropped = 0;
  std::optional<std::chrono::steady_clock::time_point> toldAt;
};

// One setting, applied to the configuration in the order given to open().
using CameraOption = std::function<void(CameraConfig&)>;
CameraOption withIOMethod(IOMethod method);
CameraOption withPixFormat(v4l2_pix_format format);
CameraOption withFPS(std::uint32_t fps);
CameraOption withBufferCount(std::uint32_t count);
CameraOption withBrokenFramesDropped(std::shared_ptr<BrokenFrameTally> tally);

// Whether `bytes` can be a whole JPEG: SOI at the start, EOI among the last bytes once the zeros
// some drivers pad a buffer with are left out, and not too short to hold a picture.
bool isWholeJpeg(const std::uint8_t* bytes, std::size_t size);

// Called once, on the capture task's loop, when capture fails for good.
using CaptureFailureHandler = std::function<void(const Error&)>;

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
  static Result<std::unique_ptr<Camera>> open(std::string path, const std::vector<CameraOption>& options);
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  // Asks a running capture task to stop; it ends on its loop, which keeps what it needs alive.
  ~Camera();

  // The device's controls with their values now; see capture/camera_controls.hpp.
  [[nodiscard]] Result<std::vector<CameraControl>> controls() const;
  // Sets them in the order given, each checked and read back; what was set.
  Result<std::vector<CameraControl>> applyControls(const std::vector<ControlSetting>& settings);

  // "driver: %s; card: %s; bus info: %s"
  [[nodiscard]] std::string capabilityReport() const;
  [[nodiscard]] const std::string& driver() const { return device_.driver; }
  [[nodiscard]] const std::string& card() const { return device_.card; }
  // The configured format, which the camera keeps whatever the driver answered.
  [[nodiscard]] const v4l2_pix_format& currentFormat() const { return config_.pixFormat; }

  // Starts streaming and the capture task, coroutines on `loop` that run until `cancellation`
  // is cancelled or the device fails; then the frame queue is closed. The task waits for the
  // device on the loop, so it starts to capture once the loop runs.
  Status start(const boost::asio::any_io_executor& loop, const std::shared_ptr<Cancellation>& cancellation,
               CaptureFailureHandler onFailure);

  // Every frame goes to `broadcast` instead of the frame queue: capture then never waits for a
  // viewer, and copies a buffer only when somebody wants its frame. Before start(); the broadcast
  // must outlive the capture task, which closes it when it ends.
  void broadcastTo(FrameBroadcast& broadcast) { run_.broadcast = &broadcast; }
  // Frames go to `queue` instead of the camera's own, and capture that ends for any reason
  // leaves it, or the broadcast, open: another camera may feed the same viewers later. A wait of
  // 2 seconds for a frame ends capture too, as a failure. Before start().
  void feedOutlivingViewers(FrameQueue& queue);
  // Every frame is a raw picture that `encoders` make JPEGs of, and those are what the viewers
  // get. Before start().
  void encodeWith(std::shared_ptr<EncoderPool> encoders) { run_.encoders = std::move(encoders); }

  // Where the capture task puts its frames; holds as many as the buffer count configured at
  // open, whatever the driver grants. Touched on the capture task's loop only, once started.
  FrameQueue& frames();
  // The count the driver granted once started; the configured one before.
  [[nodiscard]] std::uint32_t bufferCount() const { return run_.grantedBuffers.value_or(config_.bufferCount); }
  // The format the driver answered the configured one with.
  [[nodiscard]] const v4l2_pix_format& grantedFormat() const { return device_.grantedFormat; }
  // Set by start(); cleared once the capture task has stopped the stream.
  [[nodiscard]] bool streaming() const;
  // Frames the driver has handed over since start(); on the capture task's loop.
  [[nodiscard]] std::uint64_t framesCaptured() const;
  // Of those, with a broadcast: the older buffers passed over because a newer one was filled
  // already when the loop came to them. On the capture task's loop.
  [[nodiscard]] std::uint64_t framesSkippedBehind() const;

 private:
  Camera(std::string path, FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  Status configure();
  Status queryCapabilities();
  Error closeAfterFailure(Error failure, std::string_view closeLayout);
  void resetCrop();
  Status setPixFormat();
  Status setFPS();

  Status requestBuffers();
  Result<std::vector<MappedBuffer>> mapBuffers(std::uint32_t count);
  Status streamOn(std::size_t buffers);
  Status startCaptureTask(const boost::asio::any_io_executor& loop, std::vector<MappedBuffer> buffers,
                          CaptureFailureHandler onFailure);

  // What the device says of itself, from open() on.
  struct DeviceFacts {
    std::string driver;
    std::string card;
    std::string busInfo;
    std::uint32_t version = 0;
    std::uint32_t capabilities = 0;
    std::uint32_t deviceCapabilities = 0;
    std::uint32_t bufType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_pix_format grantedFormat{};  // what the driver answered the configured format with
  };

  // What capture changes: the frame queue and where frames go exist from open() on, the rest
  // from start() on.
  struct RunState {
    std::optional<std::uint32_t> grantedBuffers;
    std::shared_ptr<detail::CaptureStream> stream;  // for capture devices only
    std::optional<boost::asio::any_io_executor> loop;
    FrameBroadcast* broadcast = nullptr;  // null: frames go to the frame queue
    std::shared_ptr<EncoderPool> encoders;  // null: the frames are JPEGs already
  };

  std::string path_;
  FileDescriptor fd_;
  CameraConfig config_;  // the settings, as open() was given them
  DeviceFacts device_;
  RunState run_;
};

}  // namespace camstream
