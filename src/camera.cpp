// The camera: opens a V4L2 capture node, configures it for memory-mapped
// streaming, and runs the capture task, the one producer of the frame queue.
//
// Every request goes straight to the kernel through ioctl(2) as described in
// the V4L2 API (Documentation/userspace-api/media/v4l/).
#include "camera.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

namespace camstream {
namespace {

constexpr int kWaitTimeoutMs = 2000;

// A request the kernel interrupted with a signal (EINTR) has had no effect,
// so it is simply issued again. open(2) is not retried this way.
int retryingIoctl(int fd, unsigned long request, void* argument) {
  int result = 0;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

// The cause of a failed request, worded for the reader; the errno stays
// inspectable through every wrap.
Error requestCause(int errnum) {
  switch (errnum) {
    case EINVAL:
      return Error::withErrno("bad argument error", errnum);
    case ENOTTY:
      return Error::withErrno("unsupported error", errnum);
    case EIO:
    case ENXIO:
    case EBADF:
    case ENOMEM:
    case EFAULT:
    case ENODEV:
      return Error::withErrno("system error", errnum);
    default:
      return Error::fromErrno(errnum);
  }
}

Status request(int fd, unsigned long request, void* argument) {
  if (retryingIoctl(fd, request, argument) == 0) return Status::success();
  return requestCause(errno);
}

// "stat /dev/video0: No such file or directory"
Error pathError(std::string_view operation, const std::string& path, int errnum) {
  std::string text(operation);
  text += " " + path + ": " + Error::fromErrno(errnum).text();
  return Error::withErrno(std::move(text), errnum);
}

// Fills the layout's "%s" with the device path and its "%w" with `cause`.
Error wrapWithPath(const Error& cause, std::string_view layout, const std::string& path) {
  return cause.wrap(substitute(layout, "%s", path));
}

Error featureUnsupported() { return Error("feature unsupported error"); }

// A fixed-size, NUL-padded text field of a V4L2 structure.
template <std::size_t N>
std::string fieldText(const __u8 (&field)[N]) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, ::strnlen(text, N));
}

v4l2_buffer mmapBuffer(std::uint32_t type, std::uint32_t index) {
  v4l2_buffer buffer{};
  buffer.type = type;
  buffer.memory = V4L2_MEMORY_MMAP;
  buffer.index = index;
  return buffer;
}

}  // namespace

CameraOption withIOMethod(IOMethod method) {
  return [method](CameraConfig& config) { config.ioMethod = method; };
}
CameraOption withPixFormat(v4l2_pix_format format) {
  return [format](CameraConfig& config) { config.pixFormat = format; };
}
CameraOption withFPS(std::uint32_t fps) {
  return [fps](CameraConfig& config) { config.fps = fps; };
}
CameraOption withBufferCount(std::uint32_t count) {
  return [count](CameraConfig& config) { config.bufferCount = count; };
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { (void)close(); }

int FileDescriptor::release() { return std::exchange(fd_, -1); }

Status FileDescriptor::close() {
  if (fd_ < 0) return Status::success();
  // Linux releases the descriptor even when close(2) reports EINTR, so it is
  // never issued twice: the number may already belong to someone else.
  if (::close(release()) != 0) return Error::fromErrno(errno);
  return Status::success();
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    (void)unmap();
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MappedBuffer::~MappedBuffer() { (void)unmap(); }

Status MappedBuffer::unmap() {
  if (address_ == nullptr) return Status::success();
  if (::munmap(address_, length_) != 0) return Error::fromErrno(errno);
  address_ = nullptr;
  length_ = 0;
  return Status::success();
}

// ---- Open -------------------------------------------------------------------

Result<std::unique_ptr<Camera>> Camera::open(std::string path, std::vector<CameraOption> options) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return pathError("stat", path, errno).wrap("open device: %w").wrap("device open: %w");
  }
  // O_NONBLOCK: VIDIOC_DQBUF answers EAGAIN instead of blocking, so the
  // capture task waits in poll(2), where cancellation can reach it.
  // O_CLOEXEC: the v4l2-ctl children started later must not hold the node.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno).wrap("device open: %w");

  std::unique_ptr<Camera> camera(new Camera(std::move(path), FileDescriptor(fd)));
  for (const CameraOption& option : options) {
    if (option) option(camera->config_);
  }
  if (Status configured = camera->configure(); !configured) return configured.error();
  return camera;
}

Status Camera::configure() {
  if (Status queried = queryCapabilities(); !queried) {
    return closeAfterFailure(wrapWithPath(queried.error(), "device open: %s: %w", path_),
                             "device %s: closing after failure: %s");
  }
  // The checks read `capabilities`, which describes the physical device as
  // a whole, not device_caps (this node alone): drivers older than
  // V4L2_CAP_DEVICE_CAPS fill in only the former.
  if ((capabilities_ & V4L2_CAP_STREAMING) == 0) {
    return Error("device open: device does not support streamingIO");
  }
  if ((capabilities_ & V4L2_CAP_VIDEO_CAPTURE) != 0) {
    bufType_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    frames_ = std::make_unique<FrameQueue>(config_.bufferCount);
  } else if ((capabilities_ & V4L2_CAP_VIDEO_OUTPUT) != 0) {
    bufType_ = V4L2_BUF_TYPE_VIDEO_OUTPUT;  // refused below, when the format is set
  } else {
    return closeAfterFailure(wrapWithPath(featureUnsupported(), "device open: %s: %w", path_),
                             "device open: %s: closing after failure: %s");
  }
  config_.ioMethod = IOMethod::MemoryMapped;
  resetCrop();
  if (Status set = setPixFormat(); !set) return set;
  return setFPS();
}

Status Camera::queryCapabilities() {
  v4l2_capability capability{};
  if (Status queried = request(fd_.get(), VIDIOC_QUERYCAP, &capability); !queried) {
    return queried.error().wrap("capability: %w");
  }
  driver_ = fieldText(capability.driver);
  card_ = fieldText(capability.card);
  busInfo_ = fieldText(capability.bus_info);
  version_ = capability.version;
  capabilities_ = capability.capabilities;
  deviceCapabilities_ = capability.device_caps;
  return Status::success();
}

// When closing fails too, the closing failure is what gets reported.
Error Camera::closeAfterFailure(Error failure, std::string_view closeLayout) {
  if (Status closed = fd_.close(); !closed) {
    return closed.error().flatten(substitute(closeLayout, "%s", path_));
  }
  return failure;
}

// Sensors that crop start at their default rectangle. Many drivers
// (uvcvideo among them) have no cropping at all and refuse both requests,
// which changes nothing, so the outcome is deliberately not looked at.
void Camera::resetCrop() {
  v4l2_cropcap cropcap{};
  cropcap.type = bufType_;
  if (retryingIoctl(fd_.get(), VIDIOC_CROPCAP, &cropcap) != 0) return;
  v4l2_crop crop{};
  crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  crop.c = cropcap.defrect;
  (void)retryingIoctl(fd_.get(), VIDIOC_S_CROP, &crop);
}

Status Camera::setPixFormat() {
  if ((capabilities_ & V4L2_CAP_VIDEO_CAPTURE) == 0) {
    return wrapWithPath(featureUnsupported(), "device open: %s: set format: %w", path_);
  }
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix = config_.pixFormat;
  if (Status set = request(fd_.get(), VIDIOC_S_FMT, &format); !set) {
    Error layered = set.error().wrap("pix format failed: %w").wrap("device: %w");
    return wrapWithPath(layered, "device open: %s: set format: %w", path_);
  }
  // What the driver wrote back into `format` is not adopted: the camera's
  // format stays the configured one.
  return Status::success();
}

Status Camera::setFPS() {
  v4l2_streamparm parameters{};
  parameters.type = bufType_;
  parameters.parm.capture.timeperframe.numerator = 1;
  parameters.parm.capture.timeperframe.denominator = config_.fps;
  if (Status set = request(fd_.get(), VIDIOC_S_PARM, &parameters); !set) {
    Error layered = set.error().wrap("stream param: %w").wrap("device: set fps: %w");
    return wrapWithPath(layered, "device open: %s: set fps: %w", path_);
  }
  return Status::success();
}

Camera::~Camera() {
  if (!captureTask_.joinable()) return;
  stop_.cancel();
  frames_->close();  // a push waiting for room gives up at once
  if (captureTask_.get_id() == std::this_thread::get_id()) {
    captureTask_.detach();  // destroyed from its own failure handler: cannot wait for itself
  } else {
    captureTask_.join();
  }
}

// ---- Reports ----------------------------------------------------------------

std::string Camera::capabilityReport() const {
  return "driver: " + driver_ + "; card: " + card_ + "; bus info: " + busInfo_;
}

Result<v4l2_pix_format> Camera::currentFormat() const { return config_.pixFormat; }

// ---- Start ------------------------------------------------------------------

Status Camera::start(std::shared_ptr<Cancellation> cancellation, CaptureFailureHandler onFailure) {
  if (!cancellation) return Error("device: start stream: no cancellation handle");
  if (cancellation->cancelled()) return Cancellation::error();
  if ((capabilities_ & V4L2_CAP_STREAMING) == 0) {
    return featureUnsupported().flatten("device: start stream: %s");
  }
  // Once a capture task has run, the frame queue it closed cannot be
  // reopened, so any later start is a second start.
  if (captureTask_.joinable()) return Error("device: stream already started");

  if (Status requested = requestBuffers(); !requested) return requested;
  if (Status mapped = mapBuffers(); !mapped) return mapped;
  if (Status on = streamOn(); !on) {
    buffers_.clear();
    return on;
  }
  streaming_ = true;
  try {
    captureTask_ = std::thread(&Camera::capture, this, std::move(cancellation), std::move(onFailure));
  } catch (const std::system_error& failure) {
    stopStreaming();
    buffers_.clear();
    return Error::withErrno(std::string("start capture task: ") + failure.code().message(),
                            failure.code().value())
        .flatten("device: start stream loop: %s");
  }
  return Status::success();
}

Status Camera::requestBuffers() {
  v4l2_requestbuffers buffers{};
  buffers.count = config_.bufferCount;
  buffers.type = bufType_;
  buffers.memory = V4L2_MEMORY_MMAP;
  if (Status requested = request(fd_.get(), VIDIOC_REQBUFS, &buffers); !requested) {
    return requested.error()
        .wrap("request buffers: %w: type not supported")
        .wrap("device: requested buffer type not be supported: %w");
  }
  // The driver may grant more or fewer; the frame queue keeps its capacity.
  config_.bufferCount = buffers.count;
  return Status::success();
}

Status Camera::mapBuffers() {
  std::vector<MappedBuffer> mapped;
  mapped.reserve(config_.bufferCount);
  for (std::uint32_t index = 0; index < config_.bufferCount; ++index) {
    v4l2_buffer buffer = mmapBuffer(bufType_, index);
    if (Status queried = request(fd_.get(), VIDIOC_QUERYBUF, &buffer); !queried) {
      return queried.error()
          .wrap("query buffer: type not supported: %w")
          .wrap("mapped buffers: %w")
          .flatten("device: make mapped buffers: %s");
    }
    void* address =
        ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), buffer.m.offset);
    if (address == MAP_FAILED) {
      return Error::fromErrno(errno)
          .wrap("map memory buffer: %w")
          .wrap("mapped buffers: %w")
          .flatten("device: make mapped buffers: %s");
    }
    mapped.emplace_back(address, buffer.length);
  }
  buffers_ = std::move(mapped);
  return Status::success();
}

Status Camera::streamOn() {
  for (std::uint32_t index = 0; index < buffers_.size(); ++index) {
    v4l2_buffer buffer = mmapBuffer(bufType_, index);
    if (Status queued = request(fd_.get(), VIDIOC_QBUF, &buffer); !queued) {
      return queued.error()
          .wrap("buffer queue: %w")
          .wrap("device: buffer queueing: %w")
          .flatten("device: start stream loop: %s");
    }
  }
  int type = static_cast<int>(bufType_);
  if (Status on = request(fd_.get(), VIDIOC_STREAMON, &type); !on) {
    return on.error()
        .wrap("stream on: %w")
        .wrap("device: stream on: %w")
        .flatten("device: start stream loop: %s");
  }
  return Status::success();
}

// ---- Capture task -----------------------------------------------------------

// The thread body. A device that fails while streaming (unplugged: ENODEV)
// cannot recover by itself, and retrying would spin on an error that will
// never clear; so the task tells its owner once, stops pushing, closes the
// queue so every viewer's stream ends, and ends. Nothing may escape a thread.
void Camera::capture(std::shared_ptr<Cancellation> cancellation, CaptureFailureHandler onFailure) {
  ::pthread_setname_np(::pthread_self(), "capture");
  std::optional<Error> failure;
  try {
    failure = captureUntilStopped(*cancellation);
  } catch (const std::exception& exception) {
    failure = Error(std::string("device: capture: ") + exception.what());
  } catch (...) {
    failure = Error("device: capture: unknown exception");
  }
  if (failure && onFailure) {
    try {
      onFailure(*failure);
    } catch (...) {  // the handler's own trouble must not end the process either
    }
  }
  stopStreaming();
  frames_->close();
}

// Runs until cancelled (nullopt) or until the device fails (the failure).
std::optional<Error> Camera::captureUntilStopped(const Cancellation& cancellation) {
  while (true) {
    Result<Wake> wake = waitForBuffer(cancellation);
    if (!wake) return wake.error();
    if (wake.value() == Wake::Stopped) return std::nullopt;

    Result<std::optional<v4l2_buffer>> dequeued = dequeue();
    if (!dequeued) return dequeued.error();
    if (!dequeued.value()) {
      // An error that poll keeps reporting while nothing can be dequeued
      // would otherwise turn this loop into a busy one.
      if (wake.value() == Wake::DeviceError) {
        return Error("device: capture: wait for buffer: device reports an error");
      }
      continue;  // EAGAIN: nothing ready yet, after a timeout for instance
    }
    const v4l2_buffer& buffer = *dequeued.value();
    // The buffer goes back to the driver only once its frame is queued;
    // while nobody pops, capture stands still here.
    if (!frames_->push(copyFrame(buffer))) return std::nullopt;  // closed: the camera is going away
    if (Status requeued = requeue(buffer.index); !requeued) return requeued.error();
  }
}

// Every wait watches the device afresh, next to both cancellations, for at
// most 2 seconds; a wait that times out still leads to a dequeue.
Result<Camera::Wake> Camera::waitForBuffer(const Cancellation& cancellation) const {
  pollfd watched[3] = {{fd_.get(), POLLIN, 0}, {cancellation.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  if (::poll(watched, 3, kWaitTimeoutMs) < 0 && errno != EINTR) {
    return Error::fromErrno(errno).wrap("device: capture: wait for buffer: %w");
  }
  if (cancellation.cancelled() || stop_.cancelled()) return Wake::Stopped;
  // POLLERR/POLLHUP without POLLIN: vb2 reports POLLERR once streaming has
  // broken, an unplugged device hangs up. The dequeue that follows says why.
  return (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? Wake::DeviceError : Wake::Ready;
}

// The next filled buffer, or nullopt when none is ready (EAGAIN).
Result<std::optional<v4l2_buffer>> Camera::dequeue() const {
  v4l2_buffer buffer = mmapBuffer(bufType_, 0);
  if (retryingIoctl(fd_.get(), VIDIOC_DQBUF, &buffer) != 0) {
    if (errno == EAGAIN) return std::optional<v4l2_buffer>();
    return Error::fromErrno(errno).wrap("device: capture: dequeue buffer: %w");
  }
  if (buffer.index >= buffers_.size()) {
    return Error("device: capture: dequeue buffer: index " + std::to_string(buffer.index) + " out of range");
  }
  return std::optional<v4l2_buffer>(buffer);
}

// One allocation and one copy of exactly the bytes used: Frame(first, last)
// copies without zero-filling first. bytesused is capped at the mapping, so
// a driver that overstates it cannot make us read past the end. A buffer
// without a usable image becomes one empty frame.
Frame Camera::copyFrame(const v4l2_buffer& buffer) const {
  const bool usable = (buffer.flags & V4L2_BUF_FLAG_MAPPED) != 0 &&
                      (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && buffer.bytesused != 0;
  if (!usable) return Frame();
  const MappedBuffer& mapped = buffers_[buffer.index];
  const std::size_t used = std::min<std::size_t>(buffer.bytesused, mapped.size());
  return Frame(mapped.data(), mapped.data() + used);
}

// vb2 never answers QBUF with EAGAIN, so every failure here is final.
Status Camera::requeue(std::uint32_t index) const {
  v4l2_buffer buffer = mmapBuffer(bufType_, index);
  if (retryingIoctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0) {
    return Error::fromErrno(errno).wrap("device: capture: queue buffer: %w");
  }
  return Status::success();
}

// Unmaps every buffer, stopping at the first that fails; only when all are
// gone, VIDIOC_STREAMOFF; only when that worked, the camera no longer
// streams. Nobody is told of these failures: the task is ending anyway.
void Camera::stopStreaming() {
  for (MappedBuffer& buffer : buffers_) {
    if (!buffer.unmap()) return;
  }
  int type = static_cast<int>(bufType_);
  if (retryingIoctl(fd_.get(), VIDIOC_STREAMOFF, &type) == 0) streaming_ = false;
}

}  // namespace camstream
