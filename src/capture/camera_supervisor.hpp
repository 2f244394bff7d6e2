// Keeps the viewers served through the camera's own trouble: a camera that fails or goes away is
// closed, the viewers get a placeholder picture once a second instead of its frames, and the
// camera is opened again, with the same settings, as soon as it is back. Its frames then go on
// in the same responses: no viewer has to reconnect.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/camera.hpp"
#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "delivery/frame_broadcast.hpp"
#include "delivery/frame_queue.hpp"

namespace camstream {

class CameraSupervisor {
 public:
  // Probes, opens and configures the camera; the error says why it cannot be now.
  using BringUp = std::function<Result<std::unique_ptr<Camera>>()>;

  // The frames of every camera opened go to `queue` (or, when not null, `broadcast`), which the
  // viewers hold for the life of the process. Everything runs on `loop`.
  CameraSupervisor(boost::asio::any_io_executor loop, std::string devicePath, BringUp bringUp, FrameQueue& queue,
                   FrameBroadcast* broadcast, Frame placeholder);
  ~CameraSupervisor();
  CameraSupervisor(const CameraSupervisor&) = delete;
  CameraSupervisor& operator=(const CameraSupervisor&) = delete;

  // Opens the camera now if it is there; otherwise says so once and keeps trying. On the loop's
  // thread, or before the loop runs.
  void start();

  [[nodiscard]] bool streaming() const { return camera_ != nullptr; }
  // The camera streaming now; null while it is away.
  [[nodiscard]] const Camera* camera() const { return camera_.get(); }
  // Frames of every camera opened so far.
  [[nodiscard]] std::uint64_t framesCaptured() const {
    return capturedBefore_ + (camera_ ? camera_->framesCaptured() : 0);
  }
  // "streaming", or why not: "camera unavailable: REASON".
  [[nodiscard]] std::string state() const;
  // The controls of the camera open now, with their values; while there is none, why.
  [[nodiscard]] Result<std::vector<CameraControl>> controls() const {
    if (!camera_) return Error("camera unavailable: " + absentReason_);
    return camera_->controls();
  }

 private:
  void attempt();
  bool startCamera(std::unique_ptr<Camera> camera);
  void lost(const Error& failure);
  void becomeAbsent(const Error& reason, bool wasStreaming);
  void tick();
  void watchDirectory();
  void awaitDirectoryChange();
  void attemptSoon();
  void stopWatching();
  void servePlaceholder();
  std::string changesSince(const Camera& camera) const;

  boost::asio::any_io_executor loop_;
  const std::string devicePath_;
  const BringUp bringUp_;
  FrameQueue& queue_;
  FrameBroadcast* broadcast_;
  const Frame placeholder_;
  std::shared_ptr<Cancellation> cancellation_ = std::make_shared<Cancellation>();
  std::unique_ptr<Camera> camera_;
  // What the driver granted the camera before; told again should it grant another.
  std::optional<std::uint32_t> grantedBuffers_;
  std::optional<v4l2_pix_format> grantedFormat_;
  bool everStarted_ = false;
  std::uint64_t capturedBefore_ = 0;  // by the cameras closed
  // While there is no camera: since when, and why.
  std::optional<std::chrono::steady_clock::time_point> absentSince_;
  std::string absentReason_;
  boost::asio::steady_timer ticker_;
  // A burst of changes in the directory makes one attempt now and at most one more shortly after.
  boost::asio::steady_timer soon_;
  bool attemptDue_ = false;
  std::chrono::steady_clock::time_point lastAttempt_;
  std::optional<boost::asio::posix::stream_descriptor> directoryWatch_;
  // Lets handlers that outlive the supervisor find it gone.
  std::shared_ptr<CameraSupervisor*> self_ = std::make_shared<CameraSupervisor*>(this);
};

}  // namespace camstream
