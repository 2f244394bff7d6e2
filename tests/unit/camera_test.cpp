// The camera against the emulated V4L2 camera (libfakecam.so), which CTest
// preloads into this program. The emulator reads its FAKECAM_* settings at
// every open() of the device, so each case sets them before Camera::open.
#include "camera.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakecam_frame.hpp"
#include "pixel_format.hpp"

namespace camstream {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice = "/dev/video0";
constexpr std::uint32_t kBufferCount = 8;

std::vector<CameraOption> serviceOptions() {
  v4l2_pix_format format{};
  format.width = 1920;
  format.height = 1080;
  format.pixelformat = getFormatType("mjpeg");
  return {withIOMethod(IOMethod::MemoryMapped), withPixFormat(format), withFPS(30),
          withBufferCount(kBufferCount)};
}

bool emulatorLoaded() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libfakecam.so") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::uint64_t> sequenceOf(const Frame& frame) {
  std::optional<fakecam::FrameStamp> stamp = fakecam::parseFrameStamp(frame);
  return stamp ? std::optional<std::uint64_t>(stamp->seq) : std::nullopt;
}

std::vector<fakecam::RecordLine> readRecord(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::optional<std::vector<fakecam::RecordLine>> lines = fakecam::parseRecord(text.str());
  EXPECT_TRUE(lines.has_value()) << "unreadable record " << path;
  return lines.value_or(std::vector<fakecam::RecordLine>{});
}

// True once no thread of this process is named "capture" (bounded wait).
bool captureTaskEnded() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    bool found = false;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (dirent* entry = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "capture") found = true;
      }
      ::closedir(tasks);
    }
    if (!found) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Closes the queue if the test has not finished in time, so that a pop()
// that would wait for ever returns and the test fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(FrameQueue& queue, std::chrono::seconds limit = 30s)
      : thread_([this, &queue, limit] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
            ADD_FAILURE() << "watchdog: the test took longer than " << limit.count() << " s";
            queue.close();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Records every call of the failure handler.
struct FailureLog {
  std::mutex mutex;
  std::vector<Error> failures;

  CaptureFailureHandler handler() {
    return [this](const Error& failure) {
      std::lock_guard lock(mutex);
      failures.push_back(failure);
    };
  }
  std::vector<Error> seen() {
    std::lock_guard lock(mutex);
    return failures;
  }
};

class CameraTest : public ::testing::Test {
 protected:
  static constexpr const char* kSettings[] = {
      "FAKECAM_FPS",    "FAKECAM_BUFFERS", "FAKECAM_CAPS",   "FAKECAM_FAIL", "FAKECAM_EINTR",
      "FAKECAM_EVENTS", "FAKECAM_RECORD",  "FAKECAM_DEVICE", "FAKECAM_ONLY", "FAKECAM_FRAME_BYTES"};

  void SetUp() override {
    if (!emulatorLoaded()) GTEST_SKIP() << "needs libfakecam.so in LD_PRELOAD (ctest sets it)";
    for (const char* name : kSettings) ::unsetenv(name);
    set("FAKECAM_FPS", "0");  // as fast as buffers come back
  }
  void TearDown() override {
    for (const char* name : kSettings) ::unsetenv(name);
    if (!recordPath_.empty()) std::remove(recordPath_.c_str());
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  std::string recordFrames() {
    char path[] = "/tmp/camera_test_record_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    recordPath_ = path;
    set("FAKECAM_RECORD", recordPath_);
    return recordPath_;
  }

  std::unique_ptr<Camera> openCamera() {
    Result<std::unique_ptr<Camera>> camera = Camera::open(kDevice, serviceOptions());
    if (!camera.ok()) {
      ADD_FAILURE() << "open: " << camera.error().text();
      return nullptr;
    }
    return std::move(camera).value();
  }

  std::shared_ptr<Cancellation> cancellation_ = std::make_shared<Cancellation>();
  FailureLog failures_;
  std::string recordPath_;
};

struct FailureCase {
  const char* name;
  const char* variable;
  const char* value;
  const char* text;  // nullptr: the step succeeds
  int errnum;        // 0: no errno survives the layers
};

TEST_F(CameraTest, OpenFailuresNameEveryLayer) {
  const FailureCase cases[] = {
      {"file status", "FAKECAM_FAIL", "stat:ENOENT",
       "device open: open device: stat /dev/video0: No such file or directory", ENOENT},
      {"opening the node", "FAKECAM_FAIL", "open:EBUSY",
       "device open: open /dev/video0: Device or resource busy", EBUSY},
      {"capability query", "FAKECAM_FAIL", "querycap:EIO",
       "device open: /dev/video0: capability: system error", EIO},
      {"no streaming", "FAKECAM_CAPS", "nostreaming", "device open: device does not support streamingIO", 0},
      {"neither capture nor output", "FAKECAM_CAPS", "none",
       "device open: /dev/video0: feature unsupported error", 0},
      {"output only", "FAKECAM_CAPS", "output",
       "device open: /dev/video0: set format: feature unsupported error", 0},
      // Capability tests read the device's capabilities, not the node's: on uvcvideo's metadata
      // node those still say video capture, so the open goes as far as the format.
      {"metadata node", "FAKECAM_CAPS", "metadata",
       "device open: /dev/video0: set format: device: pix format failed: bad argument error", EINVAL},
      {"set format EINVAL", "FAKECAM_FAIL", "s_fmt:EINVAL",
       "device open: /dev/video0: set format: device: pix format failed: bad argument error", EINVAL},
      {"set format ENOTTY", "FAKECAM_FAIL", "s_fmt:ENOTTY",
       "device open: /dev/video0: set format: device: pix format failed: unsupported error", ENOTTY},
      {"set format other errno", "FAKECAM_FAIL", "s_fmt:EBUSY",
       "device open: /dev/video0: set format: device: pix format failed: Device or resource busy", EBUSY},
      {"set fps", "FAKECAM_FAIL", "s_parm:ENOTTY",
       "device open: /dev/video0: set fps: device: set fps: stream param: unsupported error", ENOTTY},
      {"crop capability refused", "FAKECAM_FAIL", "cropcap:EINVAL", nullptr, 0},
      {"crop refused", "FAKECAM_FAIL", "s_crop:ENOTTY", nullptr, 0},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.variable, c.value);
    Result<std::unique_ptr<Camera>> camera = Camera::open(kDevice, serviceOptions());
    ::unsetenv(c.variable);
    if (c.text == nullptr) {
      EXPECT_TRUE(camera.ok()) << camera.error().text();
      continue;
    }
    ASSERT_FALSE(camera.ok());
    EXPECT_EQ(camera.error().text(), c.text);
    if (c.errnum != 0) {
      EXPECT_TRUE(camera.error().is(c.errnum));
    }
  }
}

// One stage's request failing with each errno: the cause names its kind.
TEST_F(CameraTest, RequestCausesKeepTheErrno) {
  struct Case {
    const char* errname;
    int errnum;
    const char* cause;
  };
  const Case cases[] = {
      {"EINVAL", EINVAL, "bad argument error"},
      {"ENOTTY", ENOTTY, "unsupported error"},
      {"EIO", EIO, "system error"},
      {"ENXIO", ENXIO, "system error"},
      {"EBADF", EBADF, "system error"},
      {"ENOMEM", ENOMEM, "system error"},
      {"EFAULT", EFAULT, "system error"},
      {"ENODEV", ENODEV, "system error"},
      {"EPERM", EPERM, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errname);
    set("FAKECAM_FAIL", std::string("s_parm:") + c.errname);
    Result<std::unique_ptr<Camera>> camera = Camera::open(kDevice, serviceOptions());
    ASSERT_FALSE(camera.ok());
    EXPECT_EQ(camera.error().text(),
              std::string("device open: /dev/video0: set fps: device: set fps: stream param: ") + c.cause);
    EXPECT_TRUE(camera.error().is(c.errnum));
  }
}

TEST_F(CameraTest, StartFailuresNameEveryLayer) {
  const FailureCase cases[] = {
      {"requesting buffers", "FAKECAM_FAIL", "reqbufs:EINVAL",
       "device: requested buffer type not be supported: request buffers: bad argument error: type not "
       "supported",
       EINVAL},
      {"querying the first buffer", "FAKECAM_FAIL", "querybuf:EINVAL",
       "device: make mapped buffers: mapped buffers: query buffer: type not supported: bad argument error",
       0},
      {"querying a later buffer", "FAKECAM_FAIL", "querybuf:EIO:after=3",
       "device: make mapped buffers: mapped buffers: query buffer: type not supported: system error", 0},
      {"mapping a buffer", "FAKECAM_FAIL", "mmap:ENOMEM",
       "device: make mapped buffers: mapped buffers: map memory buffer: Cannot allocate memory", 0},
      {"queueing a buffer", "FAKECAM_FAIL", "qbuf:EIO",
       "device: start stream loop: device: buffer queueing: buffer queue: system error", 0},
      {"stream on", "FAKECAM_FAIL", "streamon:ENOSPC",
       "device: start stream loop: device: stream on: stream on: No space left on device", 0},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.variable, c.value);
    std::unique_ptr<Camera> camera = openCamera();
    ::unsetenv(c.variable);
    ASSERT_NE(camera, nullptr);
    Status started = camera->start(cancellation_, failures_.handler());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), c.text);
    if (c.errnum != 0) {
      EXPECT_TRUE(started.error().is(c.errnum));
    }
    EXPECT_FALSE(camera->streaming());
  }
  EXPECT_TRUE(failures_.seen().empty());
}

TEST_F(CameraTest, StartRefusesACancelledHandleAndASecondStart) {
  std::unique_ptr<Camera> camera = openCamera();
  ASSERT_NE(camera, nullptr);
  auto cancelled = std::make_shared<Cancellation>();
  cancelled->cancel();
  Status refused = camera->start(cancelled, failures_.handler());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "context canceled");
  EXPECT_FALSE(camera->streaming());

  ASSERT_TRUE(camera->start(cancellation_, failures_.handler()).ok());
  EXPECT_TRUE(camera->streaming());
  Status second = camera->start(cancellation_, failures_.handler());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "device: stream already started");
}

TEST_F(CameraTest, ReportsWhatItOpenedAndTheConfiguredFormat) {
  std::unique_ptr<Camera> camera = openCamera();
  ASSERT_NE(camera, nullptr);

  const int fd = ::open(kDevice, O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  v4l2_capability capability{};
  ASSERT_EQ(::ioctl(fd, VIDIOC_QUERYCAP, &capability), 0);
  ::close(fd);
  auto text = [](const __u8* field) { return std::string(reinterpret_cast<const char*>(field)); };
  EXPECT_EQ(camera->capabilityReport(), "driver: " + text(capability.driver) +
                                            "; card: " + text(capability.card) +
                                            "; bus info: " + text(capability.bus_info));

  Result<v4l2_pix_format> format = camera->currentFormat();
  ASSERT_TRUE(format.ok());
  EXPECT_EQ(renderPixFormat(format.value()),
            "Motion-JPEG [1920x1080]; field=any; bytes per line=0; size image=0; colorspace=Default; "
            "YCbCr=Default; Quant=Default; XferFunc=Default");
}

// Nobody pops until the queue is full: capture then stands still, and the
// frames come out oldest first, each exactly as the device produced it;
// error and empty buffers become one empty frame each.
TEST_F(CameraTest, FramesAreTheDevicesBytesInCaptureOrder) {
  const std::string record = recordFrames();
  set("FAKECAM_EVENTS", "2:error,4:empty,11:error");
  std::unique_ptr<Camera> camera = openCamera();
  ASSERT_NE(camera, nullptr);
  Watchdog watchdog(camera->frames());
  ASSERT_TRUE(camera->start(cancellation_, failures_.handler()).ok());

  // Full, and the ninth frame dequeued: the capture task now waits to push it.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (camera->frames().size() == kBufferCount && readRecord(record).size() > kBufferCount) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(camera->frames().size(), kBufferCount);
  EXPECT_EQ(readRecord(record).size(), kBufferCount + 1);

  std::vector<Frame> frames;
  for (int i = 0; i < 24; ++i) {
    std::optional<Frame> frame = camera->frames().pop();
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    frames.push_back(std::move(*frame));
  }
  cancellation_->cancel();
  while (std::optional<Frame> frame = camera->frames().pop()) frames.push_back(std::move(*frame));
  ASSERT_TRUE(captureTaskEnded());

  // Every frame dequeued came out of the queue: none dropped, none reordered.
  const std::vector<fakecam::RecordLine> records = readRecord(record);
  ASSERT_EQ(records.size(), frames.size());
  int empty = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + ", seq " + std::to_string(records[i].seq));
    if (i > 0) {
      EXPECT_EQ(records[i].seq, records[i - 1].seq + 1);
    }
    if (records[i].flags != "ok") {
      EXPECT_TRUE(frames[i].empty());
      ++empty;
      continue;
    }
    EXPECT_EQ(frames[i].size(), records[i].bytes);
    EXPECT_EQ(fakecam::crc32(frames[i]), records[i].crc32);
    EXPECT_EQ(sequenceOf(frames[i]), records[i].seq);
  }
  EXPECT_EQ(empty, 3);
  EXPECT_TRUE(failures_.seen().empty());
}

// A driver that reports more bytes used than its buffer holds: the frame is
// the whole mapping and not a byte beyond it.
TEST_F(CameraTest, CopiesNoMoreThanTheMappingWhenBytesUsedOverstates) {
  const std::string record = recordFrames();
  set("FAKECAM_EVENTS", "3:overstate");
  std::unique_ptr<Camera> camera = openCamera();
  ASSERT_NE(camera, nullptr);
  Watchdog watchdog(camera->frames());
  ASSERT_TRUE(camera->start(cancellation_, failures_.handler()).ok());
  std::vector<Frame> frames;
  for (int i = 0; i < 5; ++i) {
    std::optional<Frame> frame = camera->frames().pop();
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    frames.push_back(std::move(*frame));
  }
  cancellation_->cancel();
  const std::vector<fakecam::RecordLine> records = readRecord(record);
  ASSERT_GE(records.size(), frames.size());
  ASSERT_EQ(records[3].seq, 3u);
  const auto page = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(frames[3].size(), records[3].bytes - page);
  EXPECT_EQ(fakecam::crc32(frames[3]), records[3].crc32);  // the record's covers the buffer alone
  for (int i : {2, 4}) {
    EXPECT_EQ(frames[i].size(), records[i].bytes) << "frame " << i;
  }
  EXPECT_TRUE(failures_.seen().empty());
}

TEST_F(CameraTest, RetriesRequestsThatASignalInterrupted) {
  set("FAKECAM_EINTR", "3");
  std::unique_ptr<Camera> camera = openCamera();
  ASSERT_NE(camera, nullptr);
  Watchdog watchdog(camera->frames());
  ASSERT_TRUE(camera->start(cancellation_, failures_.handler()).ok());
  for (int i = 0; i < 20; ++i) {
    std::optional<Frame> frame = camera->frames().pop();
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    EXPECT_TRUE(sequenceOf(*frame).has_value()) << "frame " << i;
  }
  EXPECT_TRUE(failures_.seen().empty());
}

TEST_F(CameraTest, ReportsTheGrantedBufferCountWhileTheQueueKeepsItsCapacity) {
  for (std::uint32_t granted : {3u, 12u}) {
    SCOPED_TRACE("granted " + std::to_string(granted));
    set("FAKECAM_BUFFERS", std::to_string(granted));
    std::unique_ptr<Camera> camera = openCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->bufferCount(), kBufferCount);
    auto cancellation = std::make_shared<Cancellation>();
    ASSERT_TRUE(camera->start(cancellation, failures_.handler()).ok());
    EXPECT_EQ(camera->bufferCount(), granted);
    EXPECT_EQ(camera->frames().capacity(), kBufferCount);
    Watchdog watchdog(camera->frames());
    EXPECT_TRUE(camera->frames().pop().has_value());
    cancellation->cancel();
  }
}

// The device delivers nothing for longer than the 2-second wait: the task
// tries a dequeue, gets EAGAIN, waits again, and carries on once frames come.
TEST_F(CameraTest, KeepsWaitingThroughAStall) {
  set("FAKECAM_EVENTS", "3:stall=2.5");
  std::unique_ptr<Camera> camera = openCamera();
  ASSERT_NE(camera, nullptr);
  Watchdog watchdog(camera->frames());
  ASSERT_TRUE(camera->start(cancellation_, failures_.handler()).ok());
  std::optional<std::uint64_t> first;
  for (int i = 0; i < 8; ++i) {
    std::optional<Frame> frame = camera->frames().pop();
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    std::optional<std::uint64_t> seq = sequenceOf(*frame);
    ASSERT_TRUE(seq.has_value());
    if (!first) first = seq;
    EXPECT_EQ(*seq, *first + i);
  }
  EXPECT_TRUE(failures_.seen().empty());
}

TEST_F(CameraTest, CancellationStopsTheStreamAndClosesTheQueue) {
  std::unique_ptr<Camera> camera = openCamera();
  ASSERT_NE(camera, nullptr);
  Watchdog watchdog(camera->frames());
  ASSERT_TRUE(camera->start(cancellation_, failures_.handler()).ok());
  ASSERT_TRUE(camera->frames().pop().has_value());
  cancellation_->cancel();
  int drained = 0;
  while (camera->frames().pop().has_value()) ++drained;
  EXPECT_LE(drained, static_cast<int>(kBufferCount) + 1);
  EXPECT_FALSE(camera->streaming());
  EXPECT_TRUE(captureTaskEnded());
  EXPECT_TRUE(failures_.seen().empty());
}

// Unplugged while streaming: the owner hears of it once, the queue closes so
// every viewer's stream ends, and the capture task ends instead of spinning.
TEST_F(CameraTest, UnplugEndsCaptureWithOneFailure) {
  set("FAKECAM_EVENTS", "5:unplug");
  std::unique_ptr<Camera> camera = openCamera();
  ASSERT_NE(camera, nullptr);
  Watchdog watchdog(camera->frames());
  ASSERT_TRUE(camera->start(cancellation_, failures_.handler()).ok());
  int frames = 0;
  while (camera->frames().pop().has_value()) ++frames;
  EXPECT_LE(frames, 5);
  ASSERT_TRUE(captureTaskEnded());

  std::vector<Error> seen = failures_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].text() == "device: capture: dequeue buffer: No such device" ||
              seen[0].text() == "device: capture: queue buffer: No such device")
      << seen[0].text();
  EXPECT_TRUE(seen[0].is(ENODEV));
}

}  // namespace
}  // namespace camstream
