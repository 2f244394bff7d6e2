// The camera: opens a V4L2 capture node, configures it for memory-mapped
// streaming, and runs the capture task, the one producer of the frame queue.
//
// Every request goes straight to the kernel through ioctl(2) as described in
// the V4L2 API (Documentation/userspace-api/media/v4l/).
#include "capture/camera.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "capture/encoder_pool.hpp"
#include "capture/v4l2_text_field.hpp"
#include "status/service_counters.hpp"

namespace camstream {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// Touched on the capture task's loop only, but for `streaming`, which anyone may read.
struct detail::CaptureStream {
  explicit CaptureStream(std::size_t capacity) : frames(capacity) {}

  FrameQueue frames;
  FrameQueue* output = &frames;  // where frames go: the camera's own queue, or the viewers'
  // The viewers outlive this capture: its end leaves their queue or broadcast open, and a
  // frame that does not come in time ends it.
  bool viewersOutlive = false;
  std::uint64_t captured = 0;  // buffers dequeued with a frame, whatever became of it
  std::uint64_t skippedBehind = 0;  // of those, older ones a broadcast passed over for a newer one
  std::atomic<bool> streaming{false};
  bool stopRequested = false;
  // The capture task's device wait, while the task lives; the descriptor belongs to the task,
  // so that it goes with its loop.
  asio::posix::stream_descriptor* device = nullptr;

  // The capture stops at its next step; a push that waits for room gives up at once.
  void requestStop() {
    stopRequested = true;
    ErrorCode ignored;
    if (device != nullptr) device->cancel(ignored);
    frames.close();  // the viewers' queue, when they outlive the capture, is theirs to close
  }
};

namespace {

// The longest a capture waits for the device before it looks again whether a buffer is ready.
constexpr std::chrono::seconds kBufferWaitLimit{2};
constexpr std::chrono::minutes kBrokenTellInterval{1};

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

Status deviceRequest(int fd, unsigned long request, void* argument) {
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
CameraOption withBrokenFramesDropped(std::shared_ptr<BrokenFrameTally> tally) {
  return [tally = std::move(tally)](CameraConfig& config) { config.dropBroken = tally; };
}

namespace {
// Under this, no camera's JPEG holds a picture: the headers alone take more.
constexpr std::size_t kSmallestJpeg = 128;
// How far from the end, after zero padding, the end-of-image marker may lie.
constexpr std::size_t kEndMarkerReach = 32;
}  // namespace

bool isWholeJpeg(const std::uint8_t* bytes, std::size_t size) {
  if (size < kSmallestJpeg || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
  std::size_t end = size;
  while (end > 2 && bytes[end - 1] == 0x00) --end;
  for (std::size_t at = end; at >= 2 && end - at <= kEndMarkerReach; --at) {
    if (bytes[at - 2] == 0xFF && bytes[at - 1] == 0xD9) return true;
  }
  return false;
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

Result<std::unique_ptr<Camera>> Camera::open(std::string path, const std::vector<CameraOption>& options) {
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
  if ((device_.capabilities & V4L2_CAP_STREAMING) == 0) {
    return Error("device open: device does not support streamingIO");
  }
  if ((device_.capabilities & V4L2_CAP_VIDEO_CAPTURE) != 0) {
    device_.bufType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    run_.stream = std::make_shared<detail::CaptureStream>(config_.bufferCount);
  } else if ((device_.capabilities & V4L2_CAP_VIDEO_OUTPUT) != 0) {
    device_.bufType = V4L2_BUF_TYPE_VIDEO_OUTPUT;  // refused below, when the format is set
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
  if (Status queried = deviceRequest(fd_.get(), VIDIOC_QUERYCAP, &capability); !queried) {
    return queried.error().wrap("capability: %w");
  }
  device_.driver = fieldText(capability.driver);
  device_.card = fieldText(capability.card);
  device_.busInfo = fieldText(capability.bus_info);
  device_.version = capability.version;
  device_.capabilities = capability.capabilities;
  device_.deviceCapabilities = capability.device_caps;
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
  cropcap.type = device_.bufType;
  if (retryingIoctl(fd_.get(), VIDIOC_CROPCAP, &cropcap) != 0) return;
  v4l2_crop crop{};
  crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  crop.c = cropcap.defrect;
  (void)retryingIoctl(fd_.get(), VIDIOC_S_CROP, &crop);
}

Status Camera::setPixFormat() {
  if ((device_.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
    return wrapWithPath(featureUnsupported(), "device open: %s: set format: %w", path_);
  }
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix = config_.pixFormat;
  if (Status set = deviceRequest(fd_.get(), VIDIOC_S_FMT, &format); !set) {
    Error layered = set.error().wrap("pix format failed: %w").wrap("device: %w");
    return wrapWithPath(layered, "device open: %s: set format: %w", path_);
  }
  // What the driver wrote back into `format` is not adopted: the camera's
  // format stays the configured one. It is kept to be told, should it change.
  device_.grantedFormat = format.fmt.pix;
  return Status::success();
}

Status Camera::setFPS() {
  v4l2_streamparm parameters{};
  parameters.type = device_.bufType;
  parameters.parm.capture.timeperframe.numerator = 1;
  parameters.parm.capture.timeperframe.denominator = config_.fps;
  if (Status set = deviceRequest(fd_.get(), VIDIOC_S_PARM, &parameters); !set) {
    Error layered = set.error().wrap("stream param: %w").wrap("device: set fps: %w");
    return wrapWithPath(layered, "device open: %s: set fps: %w", path_);
  }
  return Status::success();
}

Camera::~Camera() {
  if (run_.loop && run_.stream) asio::post(*run_.loop, [stream = run_.stream] { stream->requestStop(); });
}

FrameQueue& Camera::frames() { return *run_.stream->output; }

void Camera::feedOutlivingViewers(FrameQueue& queue) {
  if (!run_.stream) return;
  run_.stream->output = &queue;
  run_.stream->viewersOutlive = true;
}

bool Camera::streaming() const { return run_.stream && run_.stream->streaming.load(); }

std::uint64_t Camera::framesCaptured() const { return run_.stream ? run_.stream->captured : 0; }
std::uint64_t Camera::framesSkippedBehind() const { return run_.stream ? run_.stream->skippedBehind : 0; }

// ---- Controls ---------------------------------------------------------------

Result<std::vector<CameraControl>> Camera::controls() const { return listControls(fd_.get()); }

Result<std::vector<CameraControl>> Camera::applyControls(const std::vector<ControlSetting>& settings) {
  return camstream::applyControls(fd_.get(), settings);
}

// ---- Reports ----------------------------------------------------------------

std::string Camera::capabilityReport() const {
  return "driver: " + device_.driver + "; card: " + device_.card + "; bus info: " + device_.busInfo;
}

// ---- Start ------------------------------------------------------------------

Status Camera::start(const asio::any_io_executor& loop, const std::shared_ptr<Cancellation>& cancellation,
                     CaptureFailureHandler onFailure) {
  if (!cancellation) return Error("device: start stream: no cancellation handle");
  if (cancellation->cancelled()) return Cancellation::error();
  if ((device_.capabilities & V4L2_CAP_STREAMING) == 0) {
    return featureUnsupported().flatten("device: start stream: %s");
  }
  // Once a capture task has run, the frame queue it closed cannot be
  // reopened, so any later start is a second start.
  if (run_.loop) return Error("device: stream already started");

  if (Status requested = requestBuffers(); !requested) return requested;
  Result<std::vector<MappedBuffer>> mapped = mapBuffers(bufferCount());
  if (!mapped) return mapped.error();
  if (Status on = streamOn(mapped->size()); !on) return on;
  if (Status started = startCaptureTask(loop, std::move(mapped.value()), std::move(onFailure)); !started) {
    int type = static_cast<int>(device_.bufType);
    (void)retryingIoctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    return started.error().flatten("device: start stream loop: %s");
  }
  run_.loop = loop;
  // Cancelling may happen on any thread; the stop itself runs on the loop.
  cancellation->onCancel([loop, stream = std::weak_ptr<detail::CaptureStream>(run_.stream)] {
    asio::post(loop, [stream] {
      if (std::shared_ptr<detail::CaptureStream> running = stream.lock()) running->requestStop();
    });
  });
  return Status::success();
}

Status Camera::requestBuffers() {
  v4l2_requestbuffers buffers{};
  buffers.count = config_.bufferCount;
  buffers.type = device_.bufType;
  buffers.memory = V4L2_MEMORY_MMAP;
  if (Status requested = deviceRequest(fd_.get(), VIDIOC_REQBUFS, &buffers); !requested) {
    return requested.error()
        .wrap("request buffers: %w: type not supported")
        .wrap("device: requested buffer type not be supported: %w");
  }
  // The driver may grant more or fewer; the frame queue keeps its capacity.
  run_.grantedBuffers = buffers.count;
  return Status::success();
}

Result<std::vector<MappedBuffer>> Camera::mapBuffers(std::uint32_t count) {
  std::vector<MappedBuffer> mapped;
  mapped.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    v4l2_buffer buffer = mmapBuffer(device_.bufType, index);
    if (Status queried = deviceRequest(fd_.get(), VIDIOC_QUERYBUF, &buffer); !queried) {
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
  return mapped;
}

Status Camera::streamOn(std::size_t buffers) {
  for (std::uint32_t index = 0; index < buffers; ++index) {
    v4l2_buffer buffer = mmapBuffer(device_.bufType, index);
    if (Status queued = deviceRequest(fd_.get(), VIDIOC_QBUF, &buffer); !queued) {
      return queued.error()
          .wrap("buffer queue: %w")
          .wrap("device: buffer queueing: %w")
          .flatten("device: start stream loop: %s");
    }
  }
  int type = static_cast<int>(device_.bufType);
  if (Status on = deviceRequest(fd_.get(), VIDIOC_STREAMON, &type); !on) {
    return on.error()
        .wrap("stream on: %w")
        .wrap("device: stream on: %w")
        .flatten("device: start stream loop: %s");
  }
  return Status::success();
}

// ---- Capture task -----------------------------------------------------------

namespace {

// POLLERR/POLLHUP without POLLIN: vb2 reports POLLERR once streaming has
// broken, an unplugged device hangs up.
bool deviceReportsError(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// The capture task: one coroutine on the loop that reads as the road of a frame does (wait for a
// filled buffer, dequeue it, hand its frame over, give the buffer back), and a second one beside
// it that bounds each wait for the device. It owns the device wait through a duplicate of the
// camera's descriptor that belongs to Asio, so it keeps the device open and mapped for as long
// as it runs, whatever becomes of the camera object; its coroutines keep it alive.
//
// A device that fails while streaming (unplugged: ENODEV) cannot recover by itself, and
// retrying would spin on an error that will never clear; so the task tells its owner once,
// stops pushing, closes the queue so every viewer's stream ends, and ends. No exception leaves
// it: the loop runs everything else.
class CaptureTask : public std::enable_shared_from_this<CaptureTask> {
 public:
  CaptureTask(std::shared_ptr<detail::CaptureStream> stream, asio::posix::stream_descriptor device,
              std::vector<MappedBuffer> buffers, std::uint32_t bufType, CaptureFailureHandler onFailure,
              FrameBroadcast* broadcast, std::shared_ptr<BrokenFrameTally> dropBroken,
              std::shared_ptr<EncoderPool> encoders)
      : stream_(std::move(stream)),
        device_(std::move(device)),
        bufferWaitBound_(device_.get_executor()),
        buffers_(std::move(buffers)),
        bufType_(bufType),
        onFailure_(std::move(onFailure)),
        broadcast_(broadcast),
        dropBroken_(std::move(dropBroken)),
        encoders_(std::move(encoders)) {}
  ~CaptureTask() { detachWait(); }
  CaptureTask(const CaptureTask&) = delete;
  CaptureTask& operator=(const CaptureTask&) = delete;

  // Runs until asked to stop or until the device fails.
  void start() {
    stream_->device = &device_;  // lets a stop reach the device wait
    if (encoders_) encoders_->feed(broadcast_ != nullptr ? outletTo(*broadcast_)
                                                         : outletTo(*stream_->output, device_.get_executor()));
    const std::shared_ptr<CaptureTask> self = shared_from_this();
    asio::co_spawn(device_.get_executor(), boundEveryWait(), [self](const std::exception_ptr&) {});
    asio::co_spawn(device_.get_executor(), capture(), [self](const std::exception_ptr& thrown) {
      if (thrown) self->finish(failureOf(thrown));
    });
  }

 private:
  // What one wait for the device ended with.
  enum class Wake { Stopped, Ready, TimedOut, Interrupted };

  // The frames, one after another, until the capture is to stop or fails.
  asio::awaitable<void> capture() {
    for (;;) {
      Result<Wake> wake = co_await waitForBuffer();
      if (!wake) co_return finish(wake.error());
      if (wake.value() == Wake::Stopped) co_return finish(std::nullopt);
      Result<std::optional<v4l2_buffer>> dequeued = dequeue();
      if (!dequeued) co_return finish(dequeued.error());
      if (!dequeued.value()) {
        if (std::optional<Error> failure = nothingDequeued(wake.value())) co_return finish(std::move(*failure));
        continue;  // EAGAIN: nothing ready yet, after a wait that timed out for instance
      }
      Result<v4l2_buffer> buffer = broadcast_ != nullptr ? newestFilled(*dequeued.value()) : *dequeued.value();
      if (!buffer) co_return finish(buffer.error());
      if (!co_await deliver(buffer.value())) co_return finish(std::nullopt);
      if (Status requeued = requeue(buffer.value().index); !requeued) co_return finish(requeued.error());
    }
  }

  // Until the device is readable, the time is up, or the capture is to stop. Every wait asks
  // the device afresh whether a buffer is ready (Asio re-arms its watch of the descriptor for
  // each wait), so a buffer the driver filled while the task was busy is dequeued at once: one
  // readiness report never stands for two buffers, and no frame is held back behind a later one.
  asio::awaitable<Result<Wake>> waitForBuffer() {
    if (stream_->stopRequested) co_return Wake::Stopped;
    waitingSince_ = std::chrono::steady_clock::now();
    waitTimedOut_ = false;
    ErrorCode ec;
    co_await device_.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    waitingSince_.reset();
    if (stream_->stopRequested) co_return Wake::Stopped;
    if (ec == asio::error::operation_aborted && waitTimedOut_) co_return Wake::TimedOut;
    if (ec == asio::error::interrupted) co_return Wake::Interrupted;  // a signal, not the device: look again
    if (ec) co_return Error::fromErrno(ec.value()).wrap("device: capture: wait for buffer: %w");
    co_return Wake::Ready;
  }

  // The 2-second bound on every device wait. Re-arming a timer for every frame would cost a
  // timerfd update each time; instead this looks in once per bound and cancels only a wait that
  // has lasted that long. Ends when finish() cancels its timer.
  asio::awaitable<void> boundEveryWait() {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (waitingSince_ && now - *waitingSince_ >= kBufferWaitLimit) {
        waitTimedOut_ = true;
        waitingSince_.reset();
        ErrorCode ignored;
        device_.cancel(ignored);
      }
      bufferWaitBound_.expires_at(waitingSince_.value_or(now) + kBufferWaitLimit);
      ErrorCode ec;
      co_await bufferWaitBound_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || finished_) co_return;
    }
  }

  // After a wake that found no buffer: the failure that ends the capture, if any.
  std::optional<Error> nothingDequeued(Wake wake) {
    if (wake == Wake::TimedOut && stream_->viewersOutlive)
      return Error("device: capture: no frame for " + std::to_string(kBufferWaitLimit.count()) + " s");
    // An error that the device keeps reporting while nothing can be dequeued would otherwise
    // turn this loop into a busy one.
    if (wake == Wake::Ready && deviceReportsError(device_.native_handle()))
      return Error("device: capture: wait for buffer: device reports an error");
    return std::nullopt;
  }

  // A broadcast shows the camera as it is now: a loop that has fallen behind finds several
  // buffers filled, and a frame that waited behind newer ones in the driver's queue would only
  // add its wait to every viewer's latency. So the newest filled buffer goes out, and the older
  // ones straight back to the driver, counted as skipped.
  Result<v4l2_buffer> newestFilled(v4l2_buffer newest) {
    for (;;) {
      Result<std::optional<v4l2_buffer>> newer = dequeue();
      if (!newer) return newer.error();
      if (!newer.value()) return newest;
      ++stream_->captured;
      ++stream_->skippedBehind;
      if (Status requeued = requeue(newest.index); !requeued) return requeued.error();
      newest = *newer.value();
    }
  }

  // The next filled buffer, or nullopt when none is ready (EAGAIN).
  Result<std::optional<v4l2_buffer>> dequeue() {
    v4l2_buffer buffer = mmapBuffer(bufType_, 0);
    if (retryingIoctl(device_.native_handle(), VIDIOC_DQBUF, &buffer) != 0) {
      if (errno == EAGAIN) return std::optional<v4l2_buffer>();
      return Error::fromErrno(errno).wrap("device: capture: dequeue buffer: %w");
    }
    if (buffer.index >= buffers_.size()) {
      return Error("device: capture: dequeue buffer: index " + std::to_string(buffer.index) + " out of range");
    }
    return std::optional<v4l2_buffer>(buffer);
  }

  // One allocation and one copy of exactly the bytes used: Frame(used) leaves its bytes
  // unfilled for the copy. bytesused is capped at the mapping, so a driver that overstates it
  // cannot make us read past the end. A buffer without a usable image becomes one empty frame.
  Frame copyFrame(const v4l2_buffer& buffer) const {
    const bool usable = (buffer.flags & V4L2_BUF_FLAG_MAPPED) != 0 &&
                        (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && buffer.bytesused != 0;
    if (!usable) return Frame();
    const MappedBuffer& mapped = buffers_[buffer.index];
    const std::size_t used = std::min<std::size_t>(buffer.bytesused, mapped.size());
    Frame frame(used);
    std::memcpy(frame.data(), mapped.data(), used);
    return frame;
  }

  // A frame that is not a whole JPEG (cut short after a USB error, say), when such frames are
  // dropped: counted, and told at most once a minute.
  bool dropIfBroken(const v4l2_buffer& buffer) {
    if (!dropBroken_ || (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0 || buffer.bytesused == 0) return false;
    const MappedBuffer& mapped = buffers_[buffer.index];
    if (isWholeJpeg(mapped.data(), std::min<std::size_t>(buffer.bytesused, mapped.size()))) return false;
    BrokenFrameTally& tally = *dropBroken_;
    ++tally.dropped;
    const auto now = std::chrono::steady_clock::now();
    if (!tally.toldAt || now - *tally.toldAt >= kBrokenTellInterval) {
      tally.toldAt = now;
      log::line("dropping frames that are not a whole JPEG: " + std::to_string(tally.dropped) +
                " so far (told at most once a minute)");
    }
    return true;
  }

  // The buffer's frame to the viewers; false once they take no more (the queue closed).
  asio::awaitable<bool> deliver(const v4l2_buffer& buffer) {
    ++stream_->captured;
    const status::Clock::time_point at = countForStatus(buffer);
    if (encoders_) {
      co_await encode(buffer);
      co_return true;
    }
    if (dropIfBroken(buffer)) {
      ++status::counters.framesDropped;
      co_return true;
    }
    if (broadcast_ != nullptr) {
      // Nobody is waited for: the newest frame goes out to whoever watches, and is copied only
      // when somebody does.
      if (broadcast_->wanted()) {
        broadcast_->publish(stampedCopy(buffer, at));
      } else {
        broadcast_->skipped();
        ++status::counters.framesDropped;
      }
      co_return true;
    }
    // The buffer goes back to the driver only once its frame is queued; while nobody pops,
    // capture stands still here.
    Frame frame = stampedCopy(buffer, at);
    FrameQueue& frames = *stream_->output;
    if (frames.offer(frame)) co_return true;
    co_return co_await frames.push(std::move(frame));
  }

  // The service's counters of what the driver handed over; returns the time of capture.
  status::Clock::time_point countForStatus(const v4l2_buffer& buffer) const {
    const status::Clock::time_point now = status::Clock::now();
    const bool usable = (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && buffer.bytesused != 0;
    const MappedBuffer& mapped = buffers_[buffer.index];
    const std::size_t used = usable ? std::min<std::size_t>(buffer.bytesused, mapped.size()) : 0;
    // A raw picture has no JPEG to be whole or broken: its encoder makes one.
    const bool whole = used != 0 && (encoders_ != nullptr || isWholeJpeg(mapped.data(), used));
    status::counters.captured(used, whole, now);
    return now;
  }

  // The frame, whose write to a viewer then finds when it was captured.
  Frame stampedCopy(const v4l2_buffer& buffer, status::Clock::time_point at) const {
    Frame frame = copyFrame(buffer);
    if (!frame.empty()) status::counters.copied(frame.data(), at);
    return frame;
  }

  // A raw picture goes to the encoders, which hand its JPEG on; the buffer goes back to the
  // driver once they have their copy (while the viewers' queue is full, once it has room). A
  // buffer without a usable image is not encoded.
  asio::awaitable<void> encode(const v4l2_buffer& buffer) {
    const bool usable = (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && buffer.bytesused != 0;
    if (!usable) co_return;
    const MappedBuffer& mapped = buffers_[buffer.index];
    const CaptureStamp stamp{buffer.sequence, static_cast<std::uint64_t>(buffer.timestamp.tv_sec) * 1000000000U +
                                                  static_cast<std::uint64_t>(buffer.timestamp.tv_usec) * 1000U};
    // The pool may call back at once or later on this loop; shared, so that a call that comes
    // after this coroutine is gone finds something alive.
    struct Copied {
      explicit Copied(const asio::any_io_executor& loop) : signal(loop, asio::steady_timer::time_point::max()) {}
      asio::steady_timer signal;
      bool done = false;
    };
    auto copied = std::make_shared<Copied>(device_.get_executor());
    encoders_->take(std::span(mapped.data(), std::min<std::size_t>(buffer.bytesused, mapped.size())), stamp,
                    [copied] {
                      copied->done = true;
                      copied->signal.cancel();
                    });
    while (!copied->done) {
      ErrorCode ec;
      co_await copied->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // vb2 never answers QBUF with EAGAIN, so every failure here is final.
  Status requeue(std::uint32_t index) {
    v4l2_buffer buffer = mmapBuffer(bufType_, index);
    if (retryingIoctl(device_.native_handle(), VIDIOC_QBUF, &buffer) != 0) {
      return Error::fromErrno(errno).wrap("device: capture: queue buffer: %w");
    }
    return Status::success();
  }

  static Error failureOf(const std::exception_ptr& thrown) noexcept {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& exception) {
      return Error(std::string("device: capture: ") + exception.what());
    } catch (...) {
      return Error("device: capture: unknown exception");
    }
  }

  // Tells the owner of a failure, then unmaps every buffer and stops streaming, and ends every
  // viewer's stream. Once only.
  void finish(std::optional<Error> failure) noexcept {
    if (finished_) return;
    finished_ = true;
    if (failure && onFailure_) {
      try {
        onFailure_(*failure);
      } catch (...) {  // the handler's own trouble must not end the process either
      }
    }
    ErrorCode ignored;
    bufferWaitBound_.cancel(ignored);
    detachWait();
    stopStreaming();
    stream_->frames.close();
    if (stream_->viewersOutlive) return;
    if (broadcast_ != nullptr) broadcast_->close();
  }

  // Unmaps every buffer, stopping at the first that fails; only when all are gone,
  // VIDIOC_STREAMOFF; only when that worked, the camera no longer streams. Nobody is told of
  // these failures: the task is ending anyway.
  void stopStreaming() noexcept {
    for (MappedBuffer& buffer : buffers_) {
      if (!buffer.unmap()) return;
    }
    int type = static_cast<int>(bufType_);
    if (retryingIoctl(device_.native_handle(), VIDIOC_STREAMOFF, &type) == 0) stream_->streaming = false;
  }

  void detachWait() noexcept {
    if (stream_->device == &device_) stream_->device = nullptr;
  }

  std::shared_ptr<detail::CaptureStream> stream_;
  asio::posix::stream_descriptor device_;
  asio::steady_timer bufferWaitBound_;  // wakes boundEveryWait() once per bound
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;  // of the device wait under way
  bool waitTimedOut_ = false;  // the wait under way was cancelled by its bound
  std::vector<MappedBuffer> buffers_;
  std::uint32_t bufType_;
  CaptureFailureHandler onFailure_;
  FrameBroadcast* broadcast_;  // null: frames go to the queue
  const std::shared_ptr<BrokenFrameTally> dropBroken_;  // null: every frame is passed on
  const std::shared_ptr<EncoderPool> encoders_;  // null: frames are passed on as they are
  bool finished_ = false;
};

}  // namespace

Status Camera::startCaptureTask(const asio::any_io_executor& loop, std::vector<MappedBuffer> buffers,
                                CaptureFailureHandler onFailure) {
  FileDescriptor own(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!own.valid()) return Error::fromErrno(errno).wrap("start capture task: %w");
  try {
    asio::posix::stream_descriptor device(loop, own.get());
    (void)own.release();  // Asio's now
    // Opened non-blocking already; telling Asio spares it a FIONBIO before every wait.
    ErrorCode ignored;
    device.non_blocking(true, ignored);
    auto task = std::make_shared<CaptureTask>(run_.stream, std::move(device), std::move(buffers), device_.bufType,
                                              std::move(onFailure), run_.broadcast, config_.dropBroken,
                                              run_.encoders);
    run_.stream->streaming = true;
    // On the loop, as every later step: the task may start before the loop runs.
    asio::post(loop, [task] { task->start(); });
  } catch (const std::exception& failure) {
    run_.stream->streaming = false;
    return Error(std::string("start capture task: ") + failure.what());
  }
  return Status::success();
}

}  // namespace camstream
