// The camera through its own trouble; see camera_supervisor.hpp.
#include "capture/camera_supervisor.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/log.hpp"
#include "device/pixel_format.hpp"

namespace camstream {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// While the camera is away: how often the viewers get the placeholder, and how often the device
// is looked for where no directory watch tells of its return.
constexpr std::chrono::seconds kAbsentTick{1};
// The least time between two attempts that changes in the device's directory call for: udev
// creates a node, then gives it its group and mode, and adds its links, each a change; every
// attempt runs the probe's child process.
constexpr std::chrono::milliseconds kAttemptSpacing{100};

// "5.2 s"
std::string seconds(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

// The directory that holds the device node (or its /dev/v4l/by-id/ link).
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string sizeAndFormat(const v4l2_pix_format& format) {
  return std::string(pixelFormatDescription(format.pixelformat)) + " [" + std::to_string(format.width) + "x" +
         std::to_string(format.height) + "]";
}

}  // namespace

CameraSupervisor::CameraSupervisor(asio::any_io_executor loop, std::string devicePath, BringUp bringUp,
                                   FrameQueue& queue, FrameBroadcast* broadcast, Frame placeholder)
    : loop_(std::move(loop)),
      devicePath_(std::move(devicePath)),
      bringUp_(std::move(bringUp)),
      queue_(queue),
      broadcast_(broadcast),
      placeholder_(std::move(placeholder)),
      ticker_(loop_),
      soon_(loop_) {}

CameraSupervisor::~CameraSupervisor() {
  *self_ = nullptr;
  stopWatching();
}

void CameraSupervisor::start() { attempt(); }

std::string CameraSupervisor::state() const {
  if (camera_) return "streaming";
  return "camera unavailable: " + absentReason_;
}

void CameraSupervisor::attempt() {
  lastAttempt_ = Clock::now();
  Result<std::unique_ptr<Camera>> opened = bringUp_();
  if (!opened) return becomeAbsent(opened.error(), false);
  if (!startCamera(std::move(opened).value())) return;
  stopWatching();
  if (absentSince_) {
    const Clock::duration away = Clock::now() - *absentSince_;
    log::line((everStarted_ ? "camera back after " : "camera there after ") + seconds(away) + changesSince(*camera_));
  }
  if (!everStarted_) log::line("device capture started (buffer size set " + std::to_string(camera_->bufferCount()) + ")");
  everStarted_ = true;
  grantedBuffers_ = camera_->bufferCount();
  grantedFormat_ = camera_->grantedFormat();
  absentSince_.reset();
  absentReason_.clear();
}

bool CameraSupervisor::startCamera(std::unique_ptr<Camera> camera) {
  camera->feedOutlivingViewers(queue_);
  if (broadcast_ != nullptr) camera->broadcastTo(*broadcast_);
  // A failure is told inside the capture task's last step: the camera goes after that step.
  Status started = camera->start(loop_, cancellation_, [self = self_, loop = loop_](const Error& failure) {
    asio::post(loop, [self, failure] {
      if (*self != nullptr) (*self)->lost(failure);
    });
  });
  if (!started) {
    becomeAbsent(started.error(), false);
    return false;
  }
  camera_ = std::move(camera);
  return true;
}

// "; the driver now grants Motion-JPEG [1280x720] (before: Motion-JPEG [1920x1080])", or nothing when it grants
// what it did before.
std::string CameraSupervisor::changesSince(const Camera& camera) const {
  std::string changes;
  const v4l2_pix_format& format = camera.grantedFormat();
  if (grantedFormat_ && (format.width != grantedFormat_->width || format.height != grantedFormat_->height ||
                         format.pixelformat != grantedFormat_->pixelformat))
    changes += "; the driver now grants " + sizeAndFormat(format) + " (before: " + sizeAndFormat(*grantedFormat_) + ")";
  if (grantedBuffers_ && camera.bufferCount() != *grantedBuffers_)
    changes += "; " + std::to_string(camera.bufferCount()) + " buffers (before: " + std::to_string(*grantedBuffers_) + ")";
  return changes;
}

void CameraSupervisor::lost(const Error& failure) {
  capturedBefore_ += camera_ ? camera_->framesCaptured() : 0;
  camera_.reset();
  becomeAbsent(failure, true);
}

// One line when the camera goes, none for each retry.
void CameraSupervisor::becomeAbsent(const Error& reason, bool wasStreaming) {
  absentReason_ = reason.text();
  if (absentSince_) return;
  absentSince_ = Clock::now();
  if (wasStreaming)
    log::line("camera lost: " + reason.text() + "; serving a placeholder until it is back");
  else
    log::line("camera not available: " + reason.text() + "; serving a placeholder until it is there");
  servePlaceholder();
  watchDirectory();
  ticker_.expires_after(kAbsentTick);
  ticker_.async_wait([self = self_](const ErrorCode& ec) {
    if (!ec && *self != nullptr) (*self)->tick();
  });
}

void CameraSupervisor::tick() {
  if (!absentSince_) return;
  servePlaceholder();
  struct ::stat node {};
  if (::stat(devicePath_.c_str(), &node) == 0) attempt();  // only then is a probe worth its child process
  if (!absentSince_) return;
  ticker_.expires_after(kAbsentTick);
  ticker_.async_wait([self = self_](const ErrorCode& ec) {
    if (!ec && *self != nullptr) (*self)->tick();
  });
}

// Each viewer waiting for a frame gets one placeholder: in a broadcast all of them at once; from
// the queue one each, since each frame there goes to one viewer. None is queued for later.
void CameraSupervisor::servePlaceholder() {
  if (broadcast_ != nullptr) {
    broadcast_->publish(Frame(placeholder_), true);
    return;
  }
  for (std::size_t waiting = queue_.waitingConsumers(); waiting > 0; --waiting) {
    Frame copy(placeholder_);
    if (!queue_.offer(copy)) break;
  }
}

// A camera that comes back shows up in its directory (/dev, or /dev/v4l/by-id/ for a link) at
// once: udev creates the node, then gives it its group and mode. Where the directory cannot be
// watched, the once-a-second look finds it.
void CameraSupervisor::watchDirectory() {
  if (directoryWatch_) return;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  if (::inotify_add_watch(fd, directoryOf(devicePath_).c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
    ::close(fd);
    return;
  }
  try {
    directoryWatch_.emplace(loop_, fd);
  } catch (...) {  // out of memory: the once-a-second look will do
    ::close(fd);
    return;
  }
  awaitDirectoryChange();
}

void CameraSupervisor::awaitDirectoryChange() {
  directoryWatch_->async_wait(asio::posix::descriptor_base::wait_read, [self = self_](const ErrorCode& ec) {
    CameraSupervisor* supervisor = *self;
    if (ec || supervisor == nullptr || !supervisor->directoryWatch_) return;
    std::array<char, 4096> events;  // which entry changed does not matter: the device is looked for
    while (::read(supervisor->directoryWatch_->native_handle(), events.data(), events.size()) > 0) {
    }
    supervisor->attemptSoon();
    if (supervisor->directoryWatch_) supervisor->awaitDirectoryChange();
  });
}

void CameraSupervisor::attemptSoon() {
  if (!absentSince_ || attemptDue_) return;
  const Clock::time_point due = lastAttempt_ + kAttemptSpacing;
  const auto tryNow = [this] {
    struct ::stat node {};
    if (absentSince_ && ::stat(devicePath_.c_str(), &node) == 0) attempt();
  };
  if (Clock::now() >= due) return tryNow();
  attemptDue_ = true;
  soon_.expires_at(due);
  soon_.async_wait([self = self_, tryNow](const ErrorCode& ec) {
    if (ec || *self == nullptr) return;
    (*self)->attemptDue_ = false;
    tryNow();
  });
}

void CameraSupervisor::stopWatching() {
  ErrorCode ignored;
  ticker_.cancel();
  soon_.cancel();
  attemptDue_ = false;
  if (directoryWatch_) directoryWatch_->close(ignored);
  directoryWatch_.reset();
}

}  // namespace camstream
