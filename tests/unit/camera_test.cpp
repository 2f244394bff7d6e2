// The camera against the emulated V4L2 camera (libfakecam.so), which CTest
// preloads into this program. The emulator reads its FAKECAM_* settings at
// every open() of the device, so each case sets them before Camera::open.
//
// The capture task is a coroutine on the loop it was started on, and the
// frame queue belongs to that loop: every test owns a loop, runs it on the
// test thread for a bounded time, and pops frames with coroutines on it.
#include "capture/camera.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakecam_frame.hpp"
#include "device/pixel_format.hpp"
#include "http/awaitable.hpp"

namespace camstream {
namespace {

namespace asio = boost::asio;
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

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> sequenceOf(const Frame& frame) {
  std::optional<fakecam::FrameStamp> stamp = fakecam::parseFrameStamp(frame);
  return stamp ? std::optional<std::uint64_t>(stamp->seq) : std::nullopt;
}

std::vector<fakecam::RecordLine> readRecord(const std::string& path) {
  std::optional<std::vector<fakecam::RecordLine>> lines = fakecam::parseRecord(fileText(path));
  EXPECT_TRUE(lines.has_value()) << "unreadable record " << path;
  return lines.value_or(std::vector<fakecam::RecordLine>{});
}

// Each frame is the one the device handed out at the same place in the
// record: consecutive sequence numbers from the first, exactly the bytes
// used, and one empty frame for each error or empty buffer. Returns the
// number of empty frames.
int expectTheRecordedFrames(const std::vector<Frame>& frames, const std::vector<fakecam::RecordLine>& records) {
  EXPECT_LE(frames.size(), records.size()) << "more frames than the device handed out";
  int empty = 0;
  for (std::size_t i = 0; i < frames.size() && i < records.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + ", seq " + std::to_string(records[i].seq));
    EXPECT_EQ(records[i].seq, records[0].seq + i);
    if (records[i].flags != "ok") {
      EXPECT_TRUE(frames[i].empty());
      ++empty;
      continue;
    }
    EXPECT_EQ(frames[i].size(), records[i].bytes);
    EXPECT_EQ(fakecam::crc32(frames[i]), records[i].crc32);
    EXPECT_EQ(sequenceOf(frames[i]), records[i].seq);
  }
  return empty;
}

// What one consumer coroutine popped, and whether it saw the queue close.
struct Consumed {
  std::vector<Frame> frames;
  bool closed = false;
};

asio::awaitable<void> popFrames(FrameQueue& queue, std::size_t wanted, Consumed& into) {
  while (into.frames.size() < wanted) {
    std::optional<Frame> frame = co_await queue.pop();
    if (!frame) {
      into.closed = true;
      co_return;
    }
    into.frames.push_back(std::move(*frame));
  }
}

// Every call of the failure handler, with the thread it ran on.
struct FailureLog {
  std::vector<Error> failures;
  std::vector<std::thread::id> threads;

  CaptureFailureHandler handler() {
    return [this](const Error& failure) {
      failures.push_back(failure);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

// Standard error goes to a file while this lives: the emulator's trace
// (FAKECAM_TRACE) has no other way out.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    const int file = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_GE(file, 0) << path;
    if (file >= 0) {
      ::dup2(file, STDERR_FILENO);
      ::close(file);
    }
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
};

// The device's answers to VIDIOC_DQBUF in the emulator's trace, in order:
// "ok" or the error name.
std::vector<std::string> dequeueOutcomes(const std::string& trace) {
  constexpr std::string_view kDequeue = " dqbuf -> ";
  std::vector<std::string> outcomes;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(kDequeue);
    if (at != std::string::npos) outcomes.push_back(line.substr(at + kDequeue.size()));
  }
  return outcomes;
}

class CameraTest : public ::testing::Test {
 protected:
  static constexpr const char* kSettings[] = {
      "FAKECAM_FPS",    "FAKECAM_BUFFERS", "FAKECAM_CAPS",   "FAKECAM_FAIL", "FAKECAM_EINTR",
      "FAKECAM_EVENTS", "FAKECAM_RECORD",  "FAKECAM_DEVICE", "FAKECAM_ONLY", "FAKECAM_FRAME_BYTES",
      "FAKECAM_TRACE"};
  static constexpr std::size_t kEveryFrame = std::numeric_limits<std::size_t>::max();

  void SetUp() override {
    if (!emulatorLoaded()) GTEST_SKIP() << "needs libfakecam.so in LD_PRELOAD (ctest sets it)";
    for (const char* name : kSettings) ::unsetenv(name);
    set("FAKECAM_FPS", "0");  // as fast as buffers come back
  }
  // A test may leave its capture running: destroying the camera must stop
  // it, and the loop must then run out of work, or a task was left behind.
  void TearDown() override {
    camera_.reset();
    EXPECT_TRUE(runOutOfWork()) << "after the camera was destroyed";
    for (const char* name : kSettings) ::unsetenv(name);
    for (const std::string& path : temporaryFiles_) std::remove(path.c_str());
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  // An empty file, removed when the test ends.
  std::string temporaryFile() {
    char path[] = "/tmp/camera_test_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    temporaryFiles_.emplace_back(path);
    return path;
  }

  // The next camera opened records every frame it hands out into the file returned.
  std::string recordFrames() {
    std::string path = temporaryFile();
    set("FAKECAM_RECORD", path);
    return path;
  }

  // Replaces the camera the test had: the old one gives the device up first.
  ::testing::AssertionResult openCamera() {
    camera_.reset();
    Result<std::unique_ptr<Camera>> camera = Camera::open(kDevice, serviceOptions());
    if (!camera.ok()) return ::testing::AssertionFailure() << "open: " << camera.error().text();
    camera_ = std::move(camera).value();
    return ::testing::AssertionSuccess();
  }

  Status start(std::shared_ptr<Cancellation> cancellation) {
    return camera_->start(loop_.get_executor(), std::move(cancellation), failures_.handler());
  }

  ::testing::AssertionResult openAndStart() {
    if (::testing::AssertionResult opened = openCamera(); !opened) return opened;
    if (Status started = start(cancellation_); !started) {
      return ::testing::AssertionFailure() << "start: " << started.error().text();
    }
    return ::testing::AssertionSuccess();
  }

  // A coroutine on the loop that pops up to `wanted` frames, or until the queue is closed.
  Consumed& consume(std::size_t wanted = kEveryFrame) {
    Consumed& into = consumers_.emplace_back();
    asio::co_spawn(loop_, popFrames(camera_->frames(), wanted, into), [](const std::exception_ptr& thrown) {
      if (thrown) ADD_FAILURE() << "a consumer ended with an exception";
    });
    return into;
  }

  // Runs the loop on this thread until `done()` holds, checked after every
  // handler and at least every 10 ms, for at most `limit`.
  ::testing::AssertionResult runUntil(const std::function<bool()>& done, const std::string& what,
                                      std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure() << what << ": not within " << limit.count() << " ms";
      }
      if (loop_.stopped()) loop_.restart();
      // Out of work, only another thread can still make `done()` hold.
      if (loop_.run_one_for(10ms) == 0 && loop_.stopped()) std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Runs the loop until nothing is left on it: every capture task and consumer has ended.
  ::testing::AssertionResult runOutOfWork(std::chrono::milliseconds limit = 10s) {
    loop_.restart();
    loop_.run_for(limit);
    if (!loop_.stopped()) {
      return ::testing::AssertionFailure() << "the loop still had work after " << limit.count() << " ms";
    }
    return ::testing::AssertionSuccess();
  }

  // Nobody pops any more (`popped` frames were): the queue fills up, and the
  // capture task dequeues one frame more, which it then holds in a push that
  // waits for room. Everything the loop can do at once changes nothing:
  // capture stands still.
  ::testing::AssertionResult fillQueue(const std::string& record, std::size_t popped = 0) {
    const std::size_t dequeued = popped + kBufferCount + 1;
    ::testing::AssertionResult full = runUntil(
        [&] { return camera_->frames().size() == kBufferCount && readRecord(record).size() >= dequeued; },
        "a full queue and one frame more dequeued");
    if (!full) return full;
    loop_.poll();
    if (camera_->frames().size() != kBufferCount || readRecord(record).size() != dequeued) {
      return ::testing::AssertionFailure() << "capture went on: " << camera_->frames().size()
                                           << " frames queued, " << readRecord(record).size() << " dequeued";
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> temporaryFiles_;
  std::deque<Consumed> consumers_;  // written by coroutines on the loop, so they outlive it
  std::shared_ptr<Cancellation> cancellation_ = std::make_shared<Cancellation>();
  FailureLog failures_;
  asio::io_context loop_{1};  // as in the service: one thread runs it, others may only post to it
  std::unique_ptr<Camera> camera_;  // declared after the loop, so destroyed before it
};

struct FailureCase {
  const char* name;
  const char* variable;
  const char* value;
  const char* text;  // nullptr: the step succeeds
  int errnum;        // 0: no errno survives the layers
};

// What --drop-broken takes for a whole JPEG: a frame cut short after a USB error lacks its end
// marker, one the driver padded with zeros keeps it.
TEST(WholeJpeg, NeedsTheStartAndEndMarkersAndRoomForAPicture) {
  const auto jpeg = [](std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0x55);
    bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[size - 2] = 0xFF, bytes[size - 1] = 0xD9;
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool whole;
  };
  std::vector<Case> cases = {
      {"a whole one", jpeg(4096), true},
      {"the smallest taken", jpeg(128), true},
      {"too short to hold a picture", jpeg(127), false},
  };
  auto padded = jpeg(4096);
  padded.resize(8192, 0x00);
  cases.push_back({"padded with zeros", padded, true});
  auto cut = jpeg(4096);
  cut.resize(3000);
  cases.push_back({"cut short", cut, false});
  auto noStart = jpeg(4096);
  noStart[1] = 0x00;
  cases.push_back({"without a start marker", noStart, false});
  auto trailing = jpeg(4096);
  trailing.insert(trailing.end(), 64, 0x11);
  cases.push_back({"bytes after the end marker beyond its reach", trailing, false});
  for (const Case& c : cases) EXPECT_EQ(isWholeJpeg(c.bytes.data(), c.bytes.size()), c.whole) << c.what;
}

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
    ASSERT_TRUE(openCamera());
    ::unsetenv(c.variable);
    Status started = start(cancellation_);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), c.text);
    if (c.errnum != 0) {
      EXPECT_TRUE(started.error().is(c.errnum));
    }
    EXPECT_FALSE(camera_->streaming());
    loop_.restart();
    EXPECT_EQ(loop_.poll(), 0u) << "a failed start left work on the loop";
  }
  EXPECT_TRUE(failures_.failures.empty());
}

TEST_F(CameraTest, StartRefusesACancelledHandleAndASecondStart) {
  ASSERT_TRUE(openCamera());
  Status noHandle = start(nullptr);
  ASSERT_FALSE(noHandle.ok());
  EXPECT_EQ(noHandle.error().text(), "device: start stream: no cancellation handle");

  auto cancelled = std::make_shared<Cancellation>();
  cancelled->cancel();
  Status refused = start(cancelled);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "context canceled");
  EXPECT_FALSE(camera_->streaming());

  ASSERT_TRUE(start(cancellation_).ok());
  EXPECT_TRUE(camera_->streaming());
  Status second = start(cancellation_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "device: stream already started");
}

TEST_F(CameraTest, ReportsWhatItOpenedAndTheConfiguredFormat) {
  ASSERT_TRUE(openCamera());

  const int fd = ::open(kDevice, O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  v4l2_capability capability{};
  ASSERT_EQ(::ioctl(fd, VIDIOC_QUERYCAP, &capability), 0);
  ::close(fd);
  auto text = [](const __u8* field) { return std::string(reinterpret_cast<const char*>(field)); };
  EXPECT_EQ(camera_->capabilityReport(), "driver: " + text(capability.driver) +
                                             "; card: " + text(capability.card) +
                                             "; bus info: " + text(capability.bus_info));

  EXPECT_EQ(renderPixFormat(camera_->currentFormat()),
            "Motion-JPEG [1920x1080]; field=any; bytes per line=0; size image=0; colorspace=Default; "
            "YCbCr=Default; Quant=Default; XferFunc=Default");
}

// Nobody pops until the queue is full: capture then stands still, and the
// frames come out oldest first, each exactly as the device produced it;
// error and empty buffers become one empty frame each.
TEST_F(CameraTest, FramesAreTheDevicesBytesInCaptureOrder) {
  const std::string record = recordFrames();
  set("FAKECAM_EVENTS", "2:error,4:empty,11:error");
  ASSERT_TRUE(openAndStart());
  ASSERT_TRUE(fillQueue(record));

  Consumed& consumer = consume(24);
  ASSERT_TRUE(runUntil([&] { return consumer.frames.size() == 24; }, "24 frames"));
  const std::vector<fakecam::RecordLine> records = readRecord(record);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].seq, 0u);
  EXPECT_EQ(expectTheRecordedFrames(consumer.frames, records), 3);
  EXPECT_TRUE(failures_.failures.empty());
}

// Once a consumer drains a full queue, the capture task catches up with
// everything the driver filled meanwhile: frames 16 to 35 (the 8 queued,
// the one the task held, the 7 the driver filled while the task stood still
// and 4 more) all arrive, in capture order, while frame 36 is still held
// back for 1.5 s. None of them waited for a later frame or for the 2-second
// wait bound.
TEST_F(CameraTest, KeepsNoBacklogOnceAFullQueueDrains) {
  const std::string record = recordFrames();
  set("FAKECAM_EVENTS", "36:stall=1.5");
  ASSERT_TRUE(openAndStart());
  // The emulator encodes its first 16 pictures once and then reuses them,
  // so from here on it fills a buffer in well under a millisecond.
  Consumed& first = consume(16);
  ASSERT_TRUE(runUntil([&] { return first.frames.size() == 16; }, "the first 16 frames"));
  ASSERT_TRUE(fillQueue(record, first.frames.size()));
  std::this_thread::sleep_for(100ms);  // not a bound: the driver's own thread fills its free buffers meanwhile

  Consumed& rest = consume(20);
  ASSERT_TRUE(runUntil([&] { return rest.frames.size() == 20; }, "frames 16 to 35"));
  const std::vector<fakecam::RecordLine> records = readRecord(record);
  EXPECT_EQ(records.size(), 36u) << "frames captured before the stall waited for the frame after it";
  std::vector<Frame> frames = std::move(first.frames);
  frames.insert(frames.end(), rest.frames.begin(), rest.frames.end());
  EXPECT_EQ(expectTheRecordedFrames(frames, records), 0);
}

// A driver that reports more bytes used than its buffer holds: the frame is
// the whole mapping and not a byte beyond it.
TEST_F(CameraTest, CopiesNoMoreThanTheMappingWhenBytesUsedOverstates) {
  const std::string record = recordFrames();
  set("FAKECAM_EVENTS", "3:overstate");
  ASSERT_TRUE(openAndStart());
  Consumed& consumer = consume(5);
  ASSERT_TRUE(runUntil([&] { return consumer.frames.size() == 5; }, "5 frames"));
  const std::vector<Frame>& frames = consumer.frames;
  const std::vector<fakecam::RecordLine> records = readRecord(record);
  ASSERT_GE(records.size(), frames.size());
  ASSERT_EQ(records[3].seq, 3u);
  const auto page = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(frames[3].size(), records[3].bytes - page);
  EXPECT_EQ(fakecam::crc32(frames[3]), records[3].crc32);  // the record's covers the buffer alone
  for (int i : {2, 4}) {
    EXPECT_EQ(frames[i].size(), records[i].bytes) << "frame " << i;
  }
  EXPECT_TRUE(failures_.failures.empty());
}

TEST_F(CameraTest, RetriesRequestsThatASignalInterrupted) {
  set("FAKECAM_EINTR", "3");
  ASSERT_TRUE(openAndStart());
  Consumed& consumer = consume(20);
  ASSERT_TRUE(runUntil([&] { return consumer.frames.size() == 20; }, "20 frames"));
  for (std::size_t i = 0; i < consumer.frames.size(); ++i) {
    EXPECT_EQ(sequenceOf(consumer.frames[i]), i) << "frame " << i;
  }
  EXPECT_TRUE(failures_.failures.empty());
}

// The queue holds 8 frames however many buffers the driver grants: with 3
// the driver runs dry before the queue is full, with 12 it has more filled
// buffers than the queue takes.
TEST_F(CameraTest, ReportsTheGrantedBufferCountWhileTheQueueKeepsItsCapacity) {
  for (std::uint32_t granted : {3u, 12u}) {
    SCOPED_TRACE("granted " + std::to_string(granted));
    set("FAKECAM_BUFFERS", std::to_string(granted));
    const std::string record = recordFrames();
    ASSERT_TRUE(openCamera());
    EXPECT_EQ(camera_->bufferCount(), kBufferCount);
    ASSERT_TRUE(start(std::make_shared<Cancellation>()).ok());
    EXPECT_EQ(camera_->bufferCount(), granted);
    EXPECT_EQ(camera_->frames().capacity(), kBufferCount);
    EXPECT_TRUE(fillQueue(record));
    camera_.reset();
    ASSERT_TRUE(runOutOfWork());
  }
}

// The device delivers nothing for 3 s: the wait ends after 2 s and leads to
// a dequeue that gets EAGAIN, the task waits again, and it carries on once
// frames come. Between the frames before and after the stall the device
// therefore answers EAGAIN once (after the 2-second wait), and not more
// often than the wait bound allows: the task does not spin.
TEST_F(CameraTest, KeepsWaitingThroughAStall) {
  set("FAKECAM_EVENTS", "3:stall=3");
  set("FAKECAM_TRACE", "1");
  const std::string trace = temporaryFile();
  {
    StderrToFile traced(trace);
    ASSERT_TRUE(openAndStart());
    Consumed& consumer = consume(8);
    ASSERT_TRUE(runUntil([&] { return consumer.frames.size() == 8; }, "8 frames around the stall", 15s));
    for (std::size_t i = 0; i < consumer.frames.size(); ++i) {
      EXPECT_EQ(sequenceOf(consumer.frames[i]), i) << "frame " << i;
    }
    camera_.reset();  // its last requests go to the trace, not into the test's output
    ASSERT_TRUE(runOutOfWork());
  }
  int dequeued = 0;
  int againDuringTheStall = 0;
  for (const std::string& outcome : dequeueOutcomes(fileText(trace))) {
    if (outcome == "ok") {
      ++dequeued;
    } else if (dequeued == 3) {
      EXPECT_EQ(outcome, "EAGAIN");
      ++againDuringTheStall;
    }
  }
  EXPECT_GE(dequeued, 8);
  EXPECT_GE(againDuringTheStall, 1) << "no dequeue after the 2-second wait";
  EXPECT_LE(againDuringTheStall, 2) << "the task polls the device instead of waiting";
  EXPECT_TRUE(failures_.failures.empty());
}

// The owner cancels from a thread of its own while this thread runs the
// loop: the stop reaches the loop, the stream goes off, and the consumer
// gets what was queued and then learns that the queue is closed.
TEST_F(CameraTest, CancellationStopsTheStreamAndClosesTheQueue) {
  const std::string record = recordFrames();
  ASSERT_TRUE(openAndStart());
  Consumed& consumer = consume();
  ASSERT_TRUE(runUntil([&] { return !consumer.frames.empty(); }, "a first frame"));

  std::thread owner([this] { cancellation_->cancel(); });
  const ::testing::AssertionResult closed = runUntil([&] { return consumer.closed; }, "the queue closing");
  owner.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(runOutOfWork()) << "the capture task went on";
  EXPECT_FALSE(camera_->streaming());
  EXPECT_TRUE(camera_->frames().closed());

  // Only a frame that the task held in a push when the queue closed may be missing.
  const std::vector<fakecam::RecordLine> records = readRecord(record);
  EXPECT_LE(records.size(), consumer.frames.size() + 1);
  expectTheRecordedFrames(consumer.frames, records);
  EXPECT_TRUE(failures_.failures.empty());
}

// Cancelled while its push waits on a full queue: the push gives up, the
// frame it held is dropped, and the frames already queued still reach the
// next consumer before it learns that the queue is closed.
TEST_F(CameraTest, CancellationReachesACaptureWaitingToPush) {
  const std::string record = recordFrames();
  ASSERT_TRUE(openAndStart());
  ASSERT_TRUE(fillQueue(record));

  cancellation_->cancel();
  ASSERT_TRUE(runOutOfWork()) << "the capture task went on";
  EXPECT_TRUE(camera_->frames().closed());
  EXPECT_FALSE(camera_->streaming());
  EXPECT_EQ(camera_->frames().size(), kBufferCount);

  Consumed& consumer = consume();
  ASSERT_TRUE(runUntil([&] { return consumer.closed; }, "the queue drained"));
  EXPECT_EQ(consumer.frames.size(), kBufferCount);
  EXPECT_EQ(expectTheRecordedFrames(consumer.frames, readRecord(record)), 0);
  EXPECT_TRUE(failures_.failures.empty());
}

// The camera goes away while its capture runs: the task stops, the queue
// closes for the consumer still waiting on it, the loop runs out of work,
// and nothing holds the device any more, so another camera streams from it.
TEST_F(CameraTest, DestroyingTheCameraStopsItsCapture) {
  ASSERT_TRUE(openAndStart());
  Consumed& consumer = consume();
  ASSERT_TRUE(runUntil([&] { return consumer.frames.size() >= 3; }, "3 frames"));

  camera_.reset();
  ASSERT_TRUE(runOutOfWork()) << "the capture task went on";
  EXPECT_TRUE(consumer.closed);

  ASSERT_TRUE(openAndStart());
  Consumed& next = consume(1);
  EXPECT_TRUE(runUntil([&] { return next.frames.size() == 1; }, "a frame from the next camera"));
  EXPECT_TRUE(failures_.failures.empty());
}

// Unplugged while streaming: the owner hears of it once, on the loop, the
// queue closes so every viewer's stream ends, and the capture task ends
// instead of spinning.
TEST_F(CameraTest, UnplugEndsCaptureWithOneFailure) {
  const std::string record = recordFrames();
  set("FAKECAM_EVENTS", "5:unplug");
  ASSERT_TRUE(openAndStart());
  Consumed& consumer = consume();
  ASSERT_TRUE(runUntil([&] { return consumer.closed; }, "the queue closing after the unplug"));
  ASSERT_TRUE(runOutOfWork()) << "the capture task went on";
  EXPECT_LE(consumer.frames.size(), 5u);
  const std::vector<fakecam::RecordLine> records = readRecord(record);
  EXPECT_EQ(records.size(), consumer.frames.size());
  expectTheRecordedFrames(consumer.frames, records);

  ASSERT_EQ(failures_.failures.size(), 1u);
  const Error& failure = failures_.failures[0];
  EXPECT_TRUE(failure.text() == "device: capture: dequeue buffer: No such device" ||
              failure.text() == "device: capture: queue buffer: No such device")
      << failure.text();
  EXPECT_TRUE(failure.is(ENODEV));
  EXPECT_EQ(failures_.threads[0], std::this_thread::get_id()) << "not on the loop's thread";
}

}  // namespace
}  // namespace camstream

namespace camstream {
namespace {

class BroadcastCameraTest : public CameraTest {
 protected:
  FrameBroadcast broadcast;  // outlives the capture, which closes it as it ends
};

// The camera numbers of the first `wanted` frames the broadcast publishes.
asio::awaitable<void> watchBroadcast(FrameBroadcast& broadcast, std::size_t wanted, std::vector<std::uint64_t>& seqs) {
  for (std::uint64_t after = 0; seqs.size() < wanted;) {
    PublishedFrame published = co_await broadcast.next(after);
    if (!published.frame) co_return;
    after = published.number;
    seqs.push_back(sequenceOf(*published.frame).value_or(UINT64_MAX));
  }
}

// A loop that comes to the camera late finds every buffer filled: the broadcast shows the newest
// of them and gives the older ones straight back, skipped, instead of working through a backlog
// as old as the queue is deep. Frames after it follow one by one.
TEST_F(BroadcastCameraTest, ALoopBehindTheCameraPublishesTheNewestBufferAndRequeuesTheOlderOnes) {
  set("FAKECAM_FPS", "30");
  const std::string record = recordFrames();
  ASSERT_TRUE(openCamera());
  camera_->broadcastTo(broadcast);
  std::vector<std::uint64_t> seqs;
  asio::co_spawn(loop_, watchBroadcast(broadcast, 3, seqs), asio::detached);
  loop_.poll();  // the viewer waits before the capture starts
  ASSERT_TRUE(start(cancellation_));
  // The loop stands still while the driver fills its buffers (8 frames take 267 ms); not a
  // bound, any number above one shows the rule.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(runUntil([&] { return seqs.size() == 3; }, "three frames"));
  ASSERT_GE(seqs[0], 1u) << "the driver had filled a single buffer";
  EXPECT_LT(seqs[0], kBufferCount);
  EXPECT_EQ(camera_->framesSkippedBehind(), seqs[0]) << "every older buffer is skipped";
  EXPECT_EQ(seqs[1], seqs[0] + 1);
  EXPECT_EQ(seqs[2], seqs[1] + 1);
  // The buffers were dequeued in capture order, newest last, before anything else.
  const std::vector<fakecam::RecordLine> records = readRecord(record);
  ASSERT_GE(records.size(), seqs[0] + 1);
  for (std::uint64_t k = 0; k <= seqs[0]; ++k) EXPECT_EQ(records[k].seq, k);
  EXPECT_TRUE(failures_.failures.empty());
}

}  // namespace
}  // namespace camstream
