// The emulator's switches, driven from inside a program that runs with the
// library preloaded (main() re-executes itself with LD_PRELOAD set): one
// table, one row per switch, each row opening the device with its settings
// in the environment and checking what the switch promises.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "decoded_picture.hpp"
#include "fakecam_frame.hpp"
#include "run_program.hpp"

namespace fakecam {
namespace {

// The path the emulator answers to when FAKECAM_DEVICE is unset; rows that name no path of their
// own open this one.
constexpr const char* kDevice = "/dev/video0";
constexpr int kWaitMs = 5000;  // a frame that has not come by then is not coming

// Pass the call directly as the argument, since another library call in between may overwrite
// errno. It suits calls that return 0 on success, such as stat and ioctl, not open or mmap.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

// A client of the device, the way a capture program drives it.
class Camera {
 public:
  explicit Camera(int flags = O_RDWR | O_NONBLOCK) : Camera(kDevice, flags) {}
  // A failed open is kept in openErrno_ and not asserted, because several rows expect the failure.
  // The object then holds descriptor -1, and its destructor closes nothing.
  explicit Camera(const std::string& path, int flags = O_RDWR | O_NONBLOCK)
      : fd_(::open(path.c_str(), flags)), openErrno_(fd_ < 0 ? errno : 0) {}
  ~Camera() {
    // A mapping outlives the closing of its descriptor, so each one has to be undone by hand. Many
    // rows end a Camera's scope on purpose, to let the last handle close before they look at a
    // record or wait for a replug.
    for (auto& [data, length] : maps_) ::munmap(data, length);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would unmap the same buffers and close the same descriptor a second time.
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  int fd() const { return fd_; }
  int openErrno() const { return openErrno_; }
  int request(unsigned long code, void* arg) const { return errnoOf(::ioctl(fd_, code, arg)); }

  v4l2_capability capability(int* error = nullptr) const {
    v4l2_capability cap{};
    int result = request(VIDIOC_QUERYCAP, &cap);
    if (error != nullptr) *error = result;
    return cap;
  }

  // VIDIOC_REQBUFS writes the count it grants back into the struct: with FAKECAM_BUFFERS=3, a
  // request for 8 leaves buffers_ at 3. The later steps go by buffers_, not by the count asked
  // for. A count of 0 gives the buffers back.
  int requestBuffers(uint32_t count, uint32_t* granted = nullptr) {
    v4l2_requestbuffers request{};
    request.count = count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    int error = this->request(VIDIOC_REQBUFS, &request);
    if (error == 0) buffers_ = request.count;
    if (granted != nullptr) *granted = request.count;
    return error;
  }

  // Maps every buffer at its QUERYBUF offset, as the service does.
  int mapBuffers() {
    for (uint32_t i = 0; i < buffers_; ++i) {
      v4l2_buffer buffer = describe(i);
      // QUERYBUF fills in the length and the offset that mmap needs. Buffers are mapped in index
      // order, so maps_[i] belongs to buffer i, which next() relies on; a second mapBuffers() on
      // the same Camera would break that.
      if (int error = request(VIDIOC_QUERYBUF, &buffer)) return error;
      void* data = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
      // The mappings made so far stay in maps_, so the destructor still releases them after a
      // failure half way.
      if (data == MAP_FAILED) return errno;
      maps_.emplace_back(static_cast<uint8_t*>(data), buffer.length);
    }
    return 0;
  }

  // Hands the buffer back to the device, which may fill it again at once. From then on the bytes
  // of a Frame taken from it can change.
  int queue(uint32_t index) {
    v4l2_buffer buffer = describe(index);
    return request(VIDIOC_QBUF, &buffer);
  }

  int streamOn() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return request(VIDIOC_STREAMON, &type);
  }

  // REQBUFS, mmap, QBUF of every buffer, STREAMON: the first failure.
  int start(uint32_t count = 4) {
    if (int error = requestBuffers(count)) return error;
    if (int error = mapBuffers()) return error;
    // Goes through the buffers granted, which may be fewer or more than `count`, and queues them
    // before streaming starts so that the first frame has somewhere to go.
    for (uint32_t i = 0; i < buffers_; ++i) {
      if (int error = queue(i)) return error;
    }
    return streamOn();
  }

  // A dequeued frame; `stamp` and `crc` are taken at once, because the
  // bytes are the buffer's and change when it is filled again.
  struct Frame {
    int error = 0;
    v4l2_buffer buffer{};
    std::span<const uint8_t> bytes;
    std::optional<FrameStamp> stamp;
    uint32_t crc = 0;
  };

  // Waits (bounded) until the descriptor is readable, then dequeues.
  Frame next(int timeoutMs = kWaitMs) {
    Frame frame;
    pollfd watch{fd_, POLLIN, 0};
    // Only 0 means that time ran out. A hang-up or error also makes poll() return, and the dequeue
    // below then reports the real reason, such as ENODEV after an unplug.
    if (poll(&watch, 1, timeoutMs) == 0) {
      frame.error = ETIMEDOUT;
      return frame;
    }
    // The index 0 is only a placeholder: VIDIOC_DQBUF overwrites it with the index of the buffer
    // it hands out.
    frame.buffer = describe(0);
    frame.error = request(VIDIOC_DQBUF, &frame.buffer);
    if (frame.error == 0 && frame.buffer.index < maps_.size()) {
      // At most the mapping, as every careful client reads: bytesused can overstate.
      const auto& [data, length] = maps_[frame.buffer.index];
      frame.bytes = {data, std::min<size_t>(frame.buffer.bytesused, length)};
      frame.stamp = parseFrameStamp(frame.bytes);
      frame.crc = crc32(frame.bytes);
    }
    return frame;
  }

  // Dequeues `count` frames, giving each buffer straight back.
  std::vector<Frame> take(int count) {
    // Stops at the first failure and keeps it as the last element. Asked for 4 frames with an
    // unplug at frame 2, it returns 3 elements: frames 0 and 1 and the ENODEV. So a good
    // back().error proves that every frame came.
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) {
      frames.push_back(next());
      if (frames.back().error != 0) break;
      // The buffer goes back before the caller sees the frame, so rows that use take() compare
      // `stamp`, `crc` and the fields of `buffer`, not `bytes`.
      queue(frames.back().buffer.index);
    }
    return frames;
  }

 private:
  // Zeroes the struct, whose reserved fields V4L2 wants cleared, and sets the type and memory that
  // QUERYBUF, QBUF and DQBUF all check.
  static v4l2_buffer describe(uint32_t index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    return buffer;
  }

  int fd_;
  int openErrno_;
  uint32_t buffers_ = 0;
  std::vector<std::pair<uint8_t*, size_t>> maps_;
};

// Captures this process's standard error while it lives.
class StderrCapture {
 public:
  StderrCapture()
      : path_(std::filesystem::temp_directory_path() / ("fakecam-stderr-" + std::to_string(getpid()))) {
    // Works on descriptor 2 itself, because warnOnce() writes to the descriptor directly and
    // exchanging a C++ stream buffer would miss its lines. The duplicate keeps the real standard
    // error for restore().
    saved_ = dup(2);
    int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    ::close(file);
  }
  ~StderrCapture() { restore(); }
  // Restores first, so that nothing more is added while the file is read. It deletes the file at
  // the end, so it can be called once per capture.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream out;
    out << in.rdbuf();
    std::filesystem::remove(path_);
    return out.str();
  }

 private:
  void restore() {
    // Makes a second call do nothing: text() restores, then the destructor calls again, and by
    // then the saved descriptor is closed and its number may belong to another file.
    if (saved_ < 0) return;
    dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_;
};

// Takes the executable's file name and not comm, which would be cut to 15 characters. The
// emulator's FAKECAM_ONLY check accepts either.
std::string programName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// The process ID keeps test programs running side by side apart. A leftover from an earlier row is
// deleted, so whatever is found there later was written by the current one.
std::string scratchFile(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() / ("fakecam-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove(path);
  return path.string();
}

// One directory per row, removed afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fakecam-nodes-XXXXXX").string();
    // mkdtemp() replaces the X's inside `pattern` itself, so the string holds the finished path
    // afterwards. On failure the path is empty, and the destructor then removes nothing.
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~ScratchDirectory() {
    // The overload with an error code does not throw for a file-system error, which matters in a
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The kernel's own file-system events (inotify) in the directories watched.
class DirectoryEvents {
 public:
  DirectoryEvents() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~DirectoryEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryEvents(const DirectoryEvents&) = delete;
  DirectoryEvents& operator=(const DirectoryEvents&) = delete;

  // inotify reports only what happens after the watch is added, so a row has to watch a directory
  // before the step it wants to observe. Events carry the entry's name alone; waitFor() does not
  // tell two watched directories apart.
  bool watch(const std::string& directory) {
    return inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO) >= 0;
  }

  // Waits (bounded) for an event of `mask` on the entry `name`; the events before it are passed over.
  bool waitFor(const std::string& name, uint32_t mask, int timeoutMs = kWaitMs) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Events left over from an earlier read are used up first. Those passed over are dropped for
      // good, so a row must wait for events in the order in which they happen.
      while (!pending_.empty()) {
        auto [entry, kind] = pending_.front();
        pending_.pop_front();
        if (entry == name && (kind & mask) != 0) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      // The time left is worked out anew each round, so a stream of unrelated events cannot
      // stretch the wait beyond the limit.
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // One read can return several records of different lengths. Each takes the fixed header plus
      // `len` bytes of padded name, so the next starts at at + sizeof(inotify_event) + len.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // `len` is 0 when an event concerns the watched directory itself; there is no name to read
        // then.
        if (event->len > 0) pending_.emplace_back(event->name, event->mask);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::deque<std::pair<std::string, uint32_t>> pending_;
};

using Steady = std::chrono::steady_clock;

// Polls (bounded) until `path` is there: how long after `since` it came, or nullopt.
std::optional<Steady::duration> untilPresent(const std::string& path, Steady::time_point since) {
  // Looks every 5 ms, so the time returned can be a little late but never early. Rows therefore
  // check it against a lower bound.
  const auto limit = Steady::now() + std::chrono::milliseconds(kWaitMs);
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (Steady::now() > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Steady::now() - since;
}

// `argv` in another process, with this one's FAKECAM_ variables.
testing::ProgramRun inAnotherProcess(const std::vector<std::string>& argv) {
  // runProgram() strips inherited FAKECAM_ variables, so they are collected here and passed again.
  // They are read at the time of the call and include what the row has set by then.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("FAKECAM_")) variables.emplace_back(*entry);
  }
  return testing::runProgram(argv, variables, std::chrono::seconds(20));
}

testing::ProgramRun infoInAnotherProcess(const std::string& path) {
  return inAnotherProcess({"v4l2-ctl", "--info", "-d", path});
}

// ------------------------------------------------------------------ the rows

void healthyCamera() {
  struct stat st {};
  ASSERT_EQ(errnoOf(::stat(kDevice, &st)), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660U);
  // 81 is the major number Linux reserves for Video4Linux devices, and minor 0 goes with video0.
  EXPECT_EQ(major(st.st_rdev), 81U);
  EXPECT_EQ(minor(st.st_rdev), 0U);
  Camera camera;
  ASSERT_EQ(camera.openErrno(), 0);
  struct stat opened {};
  ASSERT_EQ(errnoOf(::fstat(camera.fd(), &opened)), 0);
  // The path and the open descriptor must describe the same device, as a program may check after
  // opening that it got the node it looked at.
  EXPECT_EQ(opened.st_rdev, st.st_rdev);
  v4l2_capability cap = camera.capability();
  EXPECT_STREQ(reinterpret_cast<const char*>(cap.driver), "fakecam");
  EXPECT_STREQ(reinterpret_cast<const char*>(cap.bus_info), "usb-fakecam-1");
  const uint32_t wanted = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
  EXPECT_EQ(cap.capabilities & wanted, wanted);
  uint32_t granted = 0;
  ASSERT_EQ(camera.requestBuffers(8, &granted), 0);
  EXPECT_EQ(granted, 8U);
  ASSERT_EQ(camera.mapBuffers(), 0);
  for (uint32_t i = 0; i < granted; ++i) ASSERT_EQ(camera.queue(i), 0);
  ASSERT_EQ(camera.streamOn(), 0);
  auto frames = camera.take(3);
  ASSERT_EQ(frames.size(), 3U);
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& frame = frames[i];
    ASSERT_EQ(frame.error, 0);
    EXPECT_EQ(frame.buffer.sequence, i);
    // Compares the masked flags as a whole, so the test also fails if ERROR, QUEUED or DONE is
    // set, or if the timestamp is of another kind than monotonic.
    EXPECT_EQ(frame.buffer.flags & (V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_QUEUED |
                                    V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MASK),
              V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
    EXPECT_EQ(frame.buffer.field, V4L2_FIELD_NONE);
    const auto& stamp = frame.stamp;
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->seq, i);
    // The stamp has nanoseconds and the buffer microseconds, so the stamp is cut to microseconds
    // first: 1234567890 ns becomes 1234567, which equals 1 s and 234567 us.
    EXPECT_EQ(stamp->monoNs / 1000,
              uint64_t(frame.buffer.timestamp.tv_sec) * 1000000 + uint64_t(frame.buffer.timestamp.tv_usec));
  }
}

void statFails() {
  struct stat st {};
  EXPECT_EQ(errnoOf(::stat(kDevice, &st)), ENOENT);
  Camera camera;  // only stat was asked to fail
  EXPECT_EQ(camera.openErrno(), 0);
}

void openFailsOnce() {
  // Opens are counted per process, not per handle, so the first Camera uses up the "once" and the
  // second gets through.
  Camera first;
  EXPECT_EQ(first.openErrno(), EACCES);
  Camera second;
  EXPECT_EQ(second.openErrno(), 0);
}

v4l2_format motionJPEG(uint32_t width, uint32_t height) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  return format;
}

void setFormatFailsAfterOne() {
  Camera camera;
  v4l2_format format = motionJPEG(1920, 1080);
  EXPECT_EQ(camera.request(VIDIOC_S_FMT, &format), 0);
  // after=1 lets the first call pass. The third call shows that the failure lasts, where "once"
  // would have ended it.
  EXPECT_EQ(camera.request(VIDIOC_S_FMT, &format), EINVAL);
  EXPECT_EQ(camera.request(VIDIOC_S_FMT, &format), EINVAL);
}

void twoRulesNumberAndName() {
  Camera camera;
  int error = 0;
  camera.capability(&error);
  // The rule gives no mode, so it holds for every call; the one for cropcap spells out "always"
  // and gives its errno by name, which covers both ways of writing a rule in one list.
  EXPECT_EQ(error, EIO);  // given as 5
  v4l2_cropcap cap{};
  cap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(camera.request(VIDIOC_CROPCAP, &cap), ENODATA);
}

void mmapFails() {
  Camera camera;
  ASSERT_EQ(camera.requestBuffers(2), 0);
  EXPECT_EQ(camera.mapBuffers(), ENOMEM);
}

void dequeueFailsAfterTwo() {
  Camera camera;
  ASSERT_EQ(camera.start(), 0);
  // after=2 lets two dequeues pass. take() stops at the third, so its error is the last element.
  auto frames = camera.take(3);
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_EQ(frames[0].error, 0);
  EXPECT_EQ(frames[1].error, 0);
  EXPECT_EQ(frames[2].error, EIO);
}

void everyThirdIoctlInterrupted() {
  Camera camera;
  std::vector<int> errors;
  for (int i = 0; i < 6; ++i) {
    int error = 0;
    camera.capability(&error);
    errors.push_back(error);
  }
  // With FAKECAM_EINTR=3, calls 3 and 6 are interrupted. The handle is new and makes no other
  // ioctl, so the positions are exact.
  EXPECT_EQ(errors, (std::vector<int>{0, 0, EINTR, 0, 0, EINTR}));
}

void grantedCountOverridden() {
  Camera camera;
  uint32_t granted = 0;
  ASSERT_EQ(camera.requestBuffers(8, &granted), 0);
  EXPECT_EQ(granted, 3U);
  ASSERT_EQ(camera.mapBuffers(), 0);
  for (uint32_t i = 0; i < granted; ++i) ASSERT_EQ(camera.queue(i), 0);
  ASSERT_EQ(camera.streamOn(), 0);
  // Five frames through three buffers make at least two buffers go round again. Looking at the
  // last frame is enough, since take() stops at a failure.
  EXPECT_EQ(camera.take(5).back().error, 0);
}

// Each configuring request's line shows what the client asked for, before
// the emulator moved it to the nearest mode it has.
void tracedRequests() {
  StderrCapture captured;
  {
    Camera camera;
    v4l2_format format = motionJPEG(640, 481);
    EXPECT_EQ(camera.request(VIDIOC_S_FMT, &format), 0);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 25};
    EXPECT_EQ(camera.request(VIDIOC_S_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 30U);  // the nearest it has
    EXPECT_EQ(camera.requestBuffers(5), 0);
  }
  std::string text = captured.text();
  EXPECT_NE(text.find(" s_fmt 640x481 MJPG -> ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" s_parm 1/25 -> ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" reqbufs count=5 -> ok\n"), std::string::npos) << text;
}

void grantedCountClampedLikeVb2() {
  Camera camera;
  uint32_t granted = 0;
  ASSERT_EQ(camera.requestBuffers(100, &granted), 0);
  // 32 is the most buffers videobuf2 grants in one queue. The request succeeds with fewer, as with
  // a real driver, and does not fail.
  EXPECT_EQ(granted, 32U);
  ASSERT_EQ(camera.requestBuffers(0, &granted), 0);
  EXPECT_EQ(granted, 0U);
}

void outputVariant() {
  Camera camera;
  v4l2_capability cap = camera.capability();
  // The mask picks out the bits that matter to the row. The constants are signed, so the expected
  // value is made a uint32_t to compare like with like.
  EXPECT_EQ(cap.capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING),
            uint32_t{V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING});
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(camera.request(VIDIOC_G_FMT, &format), EINVAL);
}

void noStreamingVariant() {
  Camera camera;
  EXPECT_EQ(camera.capability().capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING),
            uint32_t{V4L2_CAP_VIDEO_CAPTURE});
  // ENOTTY is what the kernel returns for an ioctl that a driver does not implement.
  EXPECT_EQ(camera.requestBuffers(4), ENOTTY);
}

void neitherCaptureNorOutput() {
  Camera camera;
  EXPECT_EQ(camera.capability().capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT), 0U);
}

// The two capability fields differ: the node's own lack video capture, the
// device's have it, and only the metadata buffer type is served.
void metadataNode() {
  Camera camera;
  v4l2_capability cap = camera.capability();
  EXPECT_EQ(cap.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING),
            uint32_t{V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING});
  EXPECT_NE(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE, 0U);
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(camera.request(VIDIOC_S_FMT, &format), EINVAL);
}

void overstatedBytesUsed() {
  Camera camera;
  ASSERT_EQ(camera.start(), 0);
  auto frames = camera.take(3);
  ASSERT_EQ(frames.size(), 3U);
  for (const auto& frame : frames) ASSERT_EQ(frame.error, 0);
  // The real buffer length has to come from QUERYBUF, as the dequeued frame's own byte count is
  // the value under test. Frames 0 and 2 show that only the frame named by the event is affected.
  v4l2_buffer described{};
  described.index = frames[1].buffer.index;
  described.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  described.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(camera.request(VIDIOC_QUERYBUF, &described), 0);
  EXPECT_EQ(frames[1].buffer.bytesused, described.length + static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_LT(frames[0].buffer.bytesused, described.length);
  EXPECT_LT(frames[2].buffer.bytesused, described.length);
}

void errorAndEmptyFrames() {
  Camera camera;
  ASSERT_EQ(camera.start(), 0);
  auto frames = camera.take(4);
  ASSERT_EQ(frames.size(), 4U);
  // Both kinds of bad frame are dequeued with success. The damage shows only in the flags (frame
  // 1) or in a byte count of 0 (frame 2), and frame 3 keeps its own number.
  for (const auto& frame : frames) ASSERT_EQ(frame.error, 0);
  EXPECT_EQ(frames[0].buffer.flags & V4L2_BUF_FLAG_ERROR, 0U);
  EXPECT_NE(frames[1].buffer.flags & V4L2_BUF_FLAG_ERROR, 0U);
  EXPECT_EQ(frames[2].buffer.flags & V4L2_BUF_FLAG_ERROR, 0U);
  EXPECT_EQ(frames[2].buffer.bytesused, 0U);
  EXPECT_GT(frames[3].buffer.bytesused, 0U);
  EXPECT_EQ(frames[3].buffer.sequence, 3U);
}

void unplugged() {
  {
    Camera camera;
    ASSERT_EQ(camera.start(), 0);
    // The event is at frame 2, so frames 0 and 1 still arrive; the poll below then wakes for the
    // hang-up and not for a frame.
    auto frames = camera.take(2);
    ASSERT_EQ(frames.back().error, 0);
    pollfd watch{camera.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&watch, 1, kWaitMs), 1);
    EXPECT_NE(watch.revents & (POLLHUP | POLLERR), 0);
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(camera.request(VIDIOC_DQBUF, &buffer), ENODEV);
    // The dead handle refuses other requests too, not just the dequeue.
    EXPECT_EQ(camera.queue(0), ENODEV);
    struct stat st {};
    EXPECT_EQ(errnoOf(::stat(kDevice, &st)), ENOENT) << "the node goes with the camera";
  }
  // Without the events the camera opened next streams undisturbed. The handle above is closed by
  // now, which a plain "unplug" needs before the camera can return.
  unsetenv("FAKECAM_EVENTS");
  Camera replugged;  // once nobody holds it, it is back
  EXPECT_EQ(replugged.start(), 0);
  EXPECT_EQ(replugged.next().error, 0);
}

// 2:unplug=1: the node stays away for a second however soon the handles close, then a new open
// gets a fresh camera, sequence numbers from 0, while the old handle stays dead.
void comesBackAfterUnplug() {
  Camera old;
  ASSERT_EQ(old.start(), 0);
  auto frames = old.take(4);
  // Frames 0 and 1 and then the failure make 3. `old` stays open until the end of the row, so that
  // its last dequeue can show that the returning camera does not revive it.
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_EQ(frames.back().error, ENODEV);
  const auto unplugged = Steady::now();
  {
    Camera during;
    EXPECT_EQ(during.openErrno(), ENOENT);
  }
  auto back = untilPresent(kDevice, unplugged);
  ASSERT_TRUE(back.has_value()) << "the node did not come back";
  // Less than the full second is asked for, because `unplugged` was read only after the failed
  // dequeue, when the absence had already begun.
  EXPECT_GE(*back, std::chrono::milliseconds(900));
  Camera fresh;
  ASSERT_EQ(fresh.start(), 0);
  auto again = fresh.take(4);  // past frame 2: the camera that came back stays
  ASSERT_EQ(again.size(), 4U);
  for (uint32_t i = 0; i < again.size(); ++i) {
    ASSERT_EQ(again[i].error, 0);
    EXPECT_EQ(again[i].buffer.sequence, i);
  }
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  EXPECT_EQ(old.request(VIDIOC_DQBUF, &buffer), ENODEV);
}

constexpr const char* kById = "/dev/v4l/by-id/usb-fakecam-video-index0";

// Where the link leads as lstat, readlink, realpath and stat see it; "" while it is gone.
std::string linkLeadsTo(const std::string& link) {
  struct stat st {};
  // lstat() looks at the link itself, where stat() follows it. A missing link has to look missing
  // to both.
  if (::lstat(link.c_str(), &st) != 0) {
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(errnoOf(::stat(link.c_str(), &st)), ENOENT);
    return "";
  }
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[4096];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  EXPECT_GT(length, 0) << std::strerror(errno);
  const std::string leadsTo(target, length > 0 ? static_cast<size_t>(length) : 0);
  char* resolved = ::realpath(link.c_str(), nullptr);
  // realpath() follows links to the end, so it equals the link's text only when that is an
  // absolute path straight to the node. The string it returns is allocated and freed below.
  EXPECT_EQ(resolved != nullptr ? std::string(resolved) : "", leadsTo);
  std::free(resolved);
  EXPECT_EQ(errnoOf(::stat(link.c_str(), &st)), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  return leadsTo;
}

// 2:unplug=0.5:2 with FAKECAM_REPLUG_AS=/dev/video1 and the by-id link: streamed through the
// link, the camera comes back as video1, then as video0 again, and the third stream runs on.
void comesBackUnderAnotherName() {
  const std::vector<std::string> nodes{"/dev/video0", "/dev/video1", "/dev/video0"};
  for (size_t plug = 0; plug < nodes.size(); ++plug) {
    SCOPED_TRACE("plug-in " + std::to_string(plug));
    ASSERT_EQ(linkLeadsTo(kById), nodes[plug]);
    struct stat st {};
    // Picks the node that should be absent: video1 on plug-ins 0 and 2, and video0 on plug-in 1.
    EXPECT_EQ(errnoOf(::stat(nodes[plug == 1 ? 0 : 1].c_str(), &st)), ENOENT) << "one node at a time";
    std::vector<Camera::Frame> frames;
    {
      Camera camera(kById);  // through the link, as through the node
      ASSERT_EQ(camera.start(), 0);
      // The frames outlive the Camera, whose end unmaps the buffers. Below this scope only `error`
      // and `buffer` may be read, not `bytes`.
      frames = camera.take(4);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().buffer.sequence, 0U);
    // Numbering starts at 0 on every plug-in, so frame 2 comes round each time. TIMES=2 is used up
    // by plug-ins 0 and 1, and the third passes frame 2.
    if (plug == 2) {
      EXPECT_EQ(frames.back().error, 0) << "TIMES=2: no third unplug";
      break;
    }
    EXPECT_EQ(frames.back().error, ENODEV);
    const auto unplugged = Steady::now();
    EXPECT_EQ(linkLeadsTo(kById), "") << "the link goes with the node, handles closed or not";
    EXPECT_EQ(errnoOf(::stat(nodes[plug].c_str(), &st)), ENOENT);
    // Waits for the next node before the loop goes on, since the next turn expects the link to be
    // there at once.
    ASSERT_TRUE(untilPresent(nodes[plug + 1], unplugged).has_value());
  }
}

// The node, its replacement and the link as real files in FAKECAM_NODE_DIR: inotify sees them
// come and go, and a child process (v4l2-ctl) sees the same camera as this one.
void realFilesInTheNodeDirectory() {
  ScratchDirectory directory;
  const std::string first = directory.path() + "/video0";
  const std::string second = directory.path() + "/video1";
  const std::string link = directory.path() + "/by-id/usb-fakecam-video-index0";
  // Set here and not in the table because the directory's name is known only now. All four come
  // before the first look at the camera, which creates the files.
  setenv("FAKECAM_NODE_DIR", directory.path().c_str(), 1);
  setenv("FAKECAM_DEVICE", first.c_str(), 1);
  setenv("FAKECAM_REPLUG_AS", second.c_str(), 1);
  setenv("FAKECAM_BY_ID", link.c_str(), 1);
  DirectoryEvents events;
  ASSERT_TRUE(events.watch(directory.path()));
  struct stat st {};
  ASSERT_EQ(errnoOf(::stat(link.c_str(), &st)), 0) << "the first look plugs the camera in";
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(events.waitFor("video0", IN_CREATE));
  // The by-id directory can be watched only from here on, as the first look at the camera has just
  // created it.
  ASSERT_TRUE(events.watch(directory.path() + "/by-id"));
  EXPECT_EQ(std::filesystem::read_symlink(link), first);
  {
    Camera camera(link);
    ASSERT_EQ(camera.start(), 0);
    auto frames = camera.take(4);
    ASSERT_EQ(frames.size(), 3U);
    EXPECT_EQ(frames.back().error, ENODEV);
  }
  // The link's removal is awaited before the node's because it happens first; the other way round,
  // the first wait would discard the event the second needs.
  EXPECT_TRUE(events.waitFor("usb-fakecam-video-index0", IN_DELETE));
  EXPECT_TRUE(events.waitFor("video0", IN_DELETE));
  const auto unplugged = Steady::now();
  auto during = infoInAnotherProcess(link);
  ASSERT_TRUE(during.started) << "v4l2-ctl (package v4l-utils) is missing";
  EXPECT_NE(during.exitStatus, 0) << during.output;
  EXPECT_TRUE(events.waitFor("video1", IN_CREATE));
  // The clock was read after the deletions had been noticed, so part of the 2 seconds had gone by;
  // 1.5 leaves room for that.
  EXPECT_GE(Steady::now() - unplugged, std::chrono::milliseconds(1500));  // unplug=2
  // The link is expected to arrive by a rename, which inotify reports as IN_MOVED_TO and not as
  // IN_CREATE.
  EXPECT_TRUE(events.waitFor("usb-fakecam-video-index0", IN_MOVED_TO));
  EXPECT_EQ(std::filesystem::read_symlink(link), second);
  auto after = infoInAnotherProcess(link);
  EXPECT_EQ(after.exitStatus, 0) << after.output;
  EXPECT_NE(after.output.find("fakecam"), std::string::npos) << after.output;
  Camera camera(link);
  ASSERT_EQ(camera.start(), 0);
  EXPECT_EQ(camera.next().buffer.sequence, 0U);
}

// FAKECAM_APPEAR_AFTER=1: absent for a second from the first look, then there.
void appearsLate() {
  // Read before the first stat(), from which the emulator counts the delay, as the variable was
  // set only after the library had loaded.
  const auto firstLook = Steady::now();
  struct stat st {};
  EXPECT_EQ(errnoOf(::stat(kDevice, &st)), ENOENT);
  {
    Camera early;
    EXPECT_EQ(early.openErrno(), ENOENT);
  }
  auto there = untilPresent(kDevice, firstLook);
  ASSERT_TRUE(there.has_value());
  EXPECT_GE(*there, std::chrono::milliseconds(900));
  Camera camera;
  ASSERT_EQ(camera.start(), 0);
  EXPECT_EQ(camera.next().error, 0);
}

// FAKECAM_APPEAR_AFTER=1 for a program that starts others (a shell here, camstream and its
// v4l2-ctl probe in use): its children see the camera appear when it does, not a second after
// their own start.
void appearsLateForTheChildrenToo() {
  // Exit code 10 means that the first probe found the camera too early. Otherwise the second
  // probe's status is the result. Were the second to count from its own start, the camera would be
  // away for another second and the probe would fail.
  auto run = inAnotherProcess({"sh", "-c",
                               "v4l2-ctl --info -d /dev/video0 >/dev/null 2>&1 && exit 10; sleep 1.2; "
                               "v4l2-ctl --info -d /dev/video0"});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitStatus, 0) << "10: there at once; else absent 1.2 s after the shell's start:\n"
                               << run.output;
}

// FAKECAM_APPEAR_AFTER=1 in a node directory, first looked at by a child process (as a service's
// probe may): the node is made a second after that look, by this process, seen by inotify.
void appearsLateForEveryProcess() {
  ScratchDirectory directory;
  const std::string node = directory.path() + "/video0";
  setenv("FAKECAM_NODE_DIR", directory.path().c_str(), 1);
  setenv("FAKECAM_DEVICE", node.c_str(), 1);
  DirectoryEvents events;
  ASSERT_TRUE(events.watch(directory.path()));
  // Taken before the child starts, so the time measured to the node's creation covers the whole
  // delay. The stat() that follows is this process's own first look, after which the node must
  // appear for both.
  const auto start = Steady::now();
  auto early = infoInAnotherProcess(node);
  ASSERT_TRUE(early.started) << "v4l2-ctl (package v4l-utils) is missing";
  EXPECT_NE(early.exitStatus, 0) << early.output;
  struct stat st {};
  EXPECT_EQ(errnoOf(::stat(node.c_str(), &st)), ENOENT);
  ASSERT_TRUE(events.waitFor("video0", IN_CREATE));
  EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(errnoOf(::stat(node.c_str(), &st)), 0);
  auto late = infoInAnotherProcess(node);
  EXPECT_EQ(late.exitStatus, 0) << late.output;
}

// The record file at `path`, parsed, and removed.
std::vector<RecordLine> readRecord(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  auto lines = parseRecord(text.str());
  EXPECT_TRUE(lines.has_value()) << text.str();
  // A record that does not parse has already failed the row; the empty list spares the caller from
  // reading a missing value.
  return lines.value_or(std::vector<RecordLine>{});
}

// 1:eio=3: three VIDIOC_DQBUF calls fail with EIO while frame 1 waits, then it comes, and the
// frames go on; the failed calls leave no record line.
void eioBurst() {
  const std::string path = scratchFile("record");
  setenv("FAKECAM_RECORD", path.c_str(), 1);
  std::vector<int> errors;
  std::vector<uint32_t> sequence;
  {
    Camera camera;
    ASSERT_EQ(camera.start(), 0);
    // Not take(), which would stop at the first EIO. The six calls give frame 0, three failures,
    // then frames 1 and 2, so the burst loses no frame.
    for (int i = 0; i < 6; ++i) {
      auto frame = camera.next();
      errors.push_back(frame.error);
      if (frame.error != 0) continue;
      sequence.push_back(frame.buffer.sequence);
      camera.queue(frame.buffer.index);
    }
  }
  EXPECT_EQ(errors, (std::vector<int>{0, EIO, EIO, EIO, 0, 0}));
  EXPECT_EQ(sequence, (std::vector<uint32_t>{0, 1, 2}));
  std::vector<uint64_t> recorded;
  for (const RecordLine& line : readRecord(path)) {
    recorded.push_back(line.seq);
    EXPECT_EQ(line.flags, "ok");
  }
  EXPECT_EQ(recorded, (std::vector<uint64_t>{0, 1, 2}));
}

bool endsWithEoi(std::span<const uint8_t> bytes) {
  // FF D9 is JPEG's end-of-image marker. The size is tested first because size() - 2 would wrap
  // round for a frame of fewer than two bytes.
  return bytes.size() >= 2 && bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9;
}

// 1:truncate=1000, 3:truncate=60000000 (more than the frame: cut before its EOI) and
// 4:truncate-every=3 (frames 4, 7...: half): cut frames keep their start, lose their EOI and are
// recorded as truncated, with the bytes handed out.
void truncatedFrames() {
  const std::string path = scratchFile("record");
  setenv("FAKECAM_RECORD", path.c_str(), 1);
  // Frame 1 is cut to 1000 bytes and frame 3 loses little more than its end. From frame 4 on every
  // third is halved, which gives 4 and 7 and leaves 5 and 6 whole.
  const std::vector<std::string> expected{"ok",        "truncated", "ok", "truncated",
                                          "truncated", "ok",        "ok", "truncated"};
  std::vector<Camera::Frame> frames;
  std::vector<std::string> flags;
  {
    Camera camera;
    ASSERT_EQ(camera.start(), 0);
    for (size_t seq = 0; seq < expected.size(); ++seq) {
      auto frame = camera.next();
      ASSERT_EQ(frame.error, 0);
      ASSERT_EQ(frame.buffer.sequence, seq);
      EXPECT_TRUE(frame.stamp.has_value()) << "frame " << seq << " keeps its start";
      EXPECT_EQ(endsWithEoi(frame.bytes), expected[seq] == "ok") << "frame " << seq;
      frames.push_back(frame);
      camera.queue(frame.buffer.index);
    }
  }
  EXPECT_EQ(frames[1].buffer.bytesused, 1000U);
  EXPECT_GT(frames[3].buffer.bytesused, 1000U);
  // Half a frame is compared with 60 percent of its whole neighbour, since pictures differ a
  // little in size: beside a frame of 100000 bytes, the cut one must stay below 60000.
  EXPECT_LT(frames[4].buffer.bytesused, frames[5].buffer.bytesused * 6 / 10);
  EXPECT_LT(frames[7].buffer.bytesused, frames[6].buffer.bytesused * 6 / 10);
  const std::vector<RecordLine> lines = readRecord(path);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t seq = 0; seq < lines.size(); ++seq) {
    EXPECT_EQ(lines[seq].flags, expected[seq]) << "frame " << seq;
    EXPECT_EQ(lines[seq].bytes, frames[seq].buffer.bytesused) << "frame " << seq;
    // Uses the checksum taken at the dequeue, since the buffers have been unmapped by now.
    EXPECT_EQ(lines[seq].crc32, frames[seq].crc) << "frame " << seq;
  }
}

void stalledFrame() {
  Camera camera;
  ASSERT_EQ(camera.start(), 0);
  auto first = camera.take(1);
  ASSERT_EQ(first.back().error, 0);
  // The short wait ends in next() before any dequeue, so no frame is lost and the following call
  // still gets number 1.
  EXPECT_EQ(camera.next(500).error, ETIMEDOUT) << "nothing comes during the stall";
  auto late = camera.next();
  ASSERT_EQ(late.error, 0);
  EXPECT_EQ(late.buffer.sequence, 1U);
  // Measures with the buffers' own timestamps, so a slow test machine does not count. Seconds and
  // microseconds are subtracted separately and the second part may be negative: from 10.9 to 12.5
  // is 2 s - 0.4 s = 1.6 s.
  auto gap = std::chrono::seconds(late.buffer.timestamp.tv_sec - first[0].buffer.timestamp.tv_sec) +
             std::chrono::microseconds(late.buffer.timestamp.tv_usec - first[0].buffer.timestamp.tv_usec);
  EXPECT_GE(gap, std::chrono::milliseconds(1500));
}

void paddedFrames() {
  Camera camera;
  ASSERT_EQ(camera.start(), 0);
  auto frames = camera.take(2);
  for (const auto& frame : frames) {
    ASSERT_EQ(frame.error, 0);
    EXPECT_EQ(frame.buffer.bytesused, 500000U);
    EXPECT_TRUE(frame.stamp.has_value());
  }
}

// The record line a dequeued frame should have left.
RecordLine recordLineOf(const Camera::Frame& frame) {
  // The error flag is tested before the size, so a flagged frame of 0 bytes counts as "error" and
  // not as "empty".
  const bool error = (frame.buffer.flags & V4L2_BUF_FLAG_ERROR) != 0;
  return {
      frame.buffer.sequence, frame.buffer.bytesused, frame.crc,
      uint64_t(frame.buffer.timestamp.tv_sec) * 1000000000 + uint64_t(frame.buffer.timestamp.tv_usec) * 1000,
      error                         ? "error"
      : frame.buffer.bytesused == 0 ? "empty"
                                    : "ok"};
}

// The record file at `path` holds exactly `expected`; removes it.
void expectRecord(const std::string& path, const std::vector<RecordLine>& expected) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  auto lines = parseRecord(text.str());
  ASSERT_TRUE(lines.has_value()) << text.str();
  ASSERT_EQ(lines->size(), expected.size()) << text.str();
  for (size_t i = 0; i < expected.size(); ++i) {
    RecordLine line = (*lines)[i];
    EXPECT_EQ(line.monoNs / 1000, expected[i].monoNs / 1000);  // the buffer carries microseconds
    // Once the times agree to the microsecond, the expected one is copied in, so that the
    // comparison of whole lines below tests all the other fields.
    line.monoNs = expected[i].monoNs;
    EXPECT_EQ(line, expected[i]);
  }
}

// Takes `count` frames with FAKECAM_RECORD on, lets `look` at each while
// its buffer is held, and expects the record to list exactly them, as handed
// out; returns their lines.
std::vector<RecordLine> takeRecorded(int count, const std::function<void(const Camera::Frame&)>& look = {}) {
  const std::string path = scratchFile("record");
  setenv("FAKECAM_RECORD", path.c_str(), 1);
  std::vector<RecordLine> expected;
  {
    Camera camera;
    EXPECT_EQ(camera.start(), 0);
    for (int i = 0; i < count; ++i) {
      auto frame = camera.next();
      if (frame.error != 0) break;
      // `look` and the expected line both come before the buffer is queued again, while its bytes
      // are sure to be this frame's. take() could not be used here, as it returns each buffer
      // first.
      if (look) look(frame);
      expected.push_back(recordLineOf(frame));
      camera.queue(frame.buffer.index);
    }
  }
  EXPECT_EQ(expected.size(), static_cast<size_t>(count)) << "frames that did not come";
  // The record is read only after the Camera's scope has ended and its handle is closed.
  expectRecord(path, expected);
  return expected;
}

void recordedFrames() {
  const std::vector<RecordLine> lines = takeRecorded(3);
  ASSERT_EQ(lines.size(), 3U);
  // Frame 0 is plain; the events in the table mark frame 1 as an error and leave frame 2 empty.
  EXPECT_EQ(lines[1].flags, "error");
  EXPECT_EQ(lines[2].flags, "empty");
}

void onlyAnotherProgram() {
  Camera camera;
  int error = 0;
  camera.capability(&error);
  // The table also sets querycap:EIO and a buffer count of 3. Success here and 8 buffers below
  // show that both are withheld from this program.
  EXPECT_EQ(error, 0);
  uint32_t granted = 0;
  ASSERT_EQ(camera.requestBuffers(8, &granted), 0);
  EXPECT_EQ(granted, 8U);
}

void onlyThisProgram() {
  // The program's name is known only at run time, so it cannot stand in the table.
  setenv("FAKECAM_ONLY", programName().c_str(), 1);
  Camera camera;
  int error = 0;
  camera.capability(&error);
  EXPECT_EQ(error, EIO);
}

// Two opens, a stream and a frame: `message` comes once on standard error.
std::function<void()> reportedOnce(std::string message, const std::function<void(Camera&)>& configure = {}) {
  // Builds the check of a table row. Both arguments are captured by copy, since the function runs
  // long after this call has returned. The process remembers what it has reported, so each row
  // needs a message that no earlier row has provoked.
  return [message, configure] {
    StderrCapture capture;
    {
      Camera first;
      // Settings are read at every open, so the second one gives a repeated complaint its chance
      // to appear.
      Camera second;
      if (configure) configure(first);
      EXPECT_EQ(first.start(), 0);
      const auto frame = first.next();
      EXPECT_EQ(frame.error, 0);
      EXPECT_EQ(frame.stamp.has_value(), true);
      // Covers the rows on boundary bytes: with a refused value, or a picture that has no room for
      // them, the frames must come without them.
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size())
                    .find(kBoundaryBytes),
                std::string_view::npos);
    }
    std::string text = capture.text();
    EXPECT_NE(text.find(message), std::string::npos) << text;
    // Searching from the front and from the back finds the same place only if the message is there
    // once. Both searches also agree when it is absent, so the line above has to rule that out.
    EXPECT_EQ(text.find(message), text.rfind(message)) << text;
  };
}

void selectMode(Camera& camera, uint32_t width, uint32_t height) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  ASSERT_EQ(camera.request(VIDIOC_S_FMT, &format), 0);
  // The device may answer a format request with the nearest mode it has; an unchanged height shows
  // that the mode asked for was really taken.
  ASSERT_EQ(format.fmt.pix.height, height);
}

// Every second frame (FAKECAM_BOUNDARY_BYTES=2) holds CR LF "--", still
// decodes to its own picture, and the record has the bytes as handed out.
void boundaryBytesInEverySecondFrame() {
  takeRecorded(4, [](const Camera::Frame& frame) {
    const uint32_t seq = frame.buffer.sequence;
    const std::string_view text(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size());
    // Frame 0 counts as a multiple of 2, so frames 0 and 2 hold the bytes and frames 1 and 3 do
    // not.
    EXPECT_EQ(text.find(kBoundaryBytes) != std::string_view::npos, seq % 2 == 0) << "frame " << seq;
    Rgb picture = decode(frame.bytes);
    ASSERT_EQ(picture.width, 1920) << "frame " << seq << " does not decode";
    // The number painted into the picture is read back, so the test would notice a frame that
    // decodes but shows another one's picture. The last argument is the row length: 1920 pixels of
    // 3 bytes, 5760.
    EXPECT_EQ(strip::readStrip(picture.pixels.data(), picture.width, picture.height, size_t{1920} * 3), seq);
    ASSERT_TRUE(frame.stamp.has_value());
    EXPECT_EQ(frame.stamp->seq, seq);
  });
}

void nonBlockingDequeueWithNothingReady() {
  Camera camera;
  ASSERT_EQ(camera.start(), 0);
  pollfd watch{camera.fd(), POLLIN, 0};
  // The row's event holds frame 0 back for 60 seconds, so nothing can be ready. A time limit of 0
  // makes poll() look once without waiting.
  EXPECT_EQ(poll(&watch, 1, 0), 0);
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  EXPECT_EQ(camera.request(VIDIOC_DQBUF, &buffer), EAGAIN);
}

// FIONBIO reaches every descriptor's file, not its driver: a camera opened blocking becomes
// non-blocking through it, as Asio makes any descriptor it waits on.
void fionbioMakesTheNodeNonBlocking() {
  // Opened without O_NONBLOCK, unlike the other rows' default. If FIONBIO had no effect, the
  // dequeue below would sit through the 60-second stall.
  Camera camera(O_RDWR);
  ASSERT_EQ(camera.start(), 0);
  int on = 1;
  ASSERT_EQ(ioctl(camera.fd(), FIONBIO, &on), 0) << std::strerror(errno);
  EXPECT_NE(fcntl(camera.fd(), F_GETFL) & O_NONBLOCK, 0);
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  EXPECT_EQ(camera.request(VIDIOC_DQBUF, &buffer), EAGAIN);
}

void blockingDequeueWaits() {
  Camera camera(O_RDWR);
  ASSERT_EQ(camera.start(), 0);
  // The wait stays bounded: should no frame come, a watchdog turns the
  // stream off, which ends a blocked VIDIOC_DQBUF with EINVAL.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate is checked before the first wait, so a notification sent before the watchdog
    // gets here is not lost. wait_for() gives false only if `done` is still unset after the full 5
    // seconds.
    if (!finished.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done; })) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      camera.request(VIDIOC_STREAMOFF, &type);
    }
  });
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  const int error = camera.request(VIDIOC_DQBUF, &buffer);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  // Joined before anything is checked: the thread uses `mutex`, `done` and `camera` by reference,
  // so it must end before they go.
  watchdog.join();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(buffer.sequence, 0U);
}

void devicePathMoved() {
  const std::string path = scratchFile("camera");
  setenv("FAKECAM_DEVICE", path.c_str(), 1);
  {
    // The default path is no longer emulated: it is whatever the machine has.
    Camera atDefault;
    // Many machines have no camera there at all; a failed open is then just as good an answer.
    if (atDefault.openErrno() == 0) {
      EXPECT_STRNE(reinterpret_cast<const char*>(atDefault.capability().driver), "fakecam");
    }
  }
  // scratchFile() has made sure that no such file exists, and O_CREAT is not given, so the open
  // can succeed only through the emulator.
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  v4l2_capability cap{};
  EXPECT_EQ(errnoOf(::ioctl(fd, VIDIOC_QUERYCAP, &cap)), 0);
  ::close(fd);
}

void secondHandleCannotTakeTheQueue() {
  Camera owner;
  Camera other;
  ASSERT_EQ(owner.requestBuffers(4), 0);
  // The handle that requests buffers owns the queue until it asks for 0 of them or closes. Others
  // may still ask about the device, as the query below shows.
  EXPECT_EQ(other.requestBuffers(4), EBUSY);
  int error = 0;
  other.capability(&error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(owner.requestBuffers(0), 0);
  EXPECT_EQ(other.requestBuffers(4), 0);
}

void asFastAsBuffersComeBack() {
  Camera camera;
  ASSERT_EQ(camera.start(2), 0);
  // Takes more than twice kRingFrames, so anything reused in a cycle of that length would show up
  // as a repeated stamp. With only two buffers, each one also goes round many times.
  auto frames = camera.take(2 * kRingFrames + 3);
  for (uint32_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].error, 0);
    EXPECT_EQ(frames[i].buffer.sequence, i);
    ASSERT_TRUE(frames[i].stamp.has_value());
    EXPECT_EQ(frames[i].stamp->seq, i);
  }
}

// ------------------------------------------------------------------ the table

struct SwitchCase {
  // Becomes part of the test's name, for which GoogleTest wants a unique name of letters, digits
  // and underscores.
  const char* name;
  // Applied after the defaults of SetUp(), so a row that lists FAKECAM_FPS replaces the brisk rate
  // set there.
  std::vector<std::pair<const char*, const char*>> environment;
  std::function<void()> check;
};

const std::vector<SwitchCase>& cases() {
  // Built at the first call, so it does not matter in which order the program's other static
  // objects are set up.
  static const std::vector<SwitchCase> table{
      {"Default", {}, healthyCamera},
      {"FailStat", {{"FAKECAM_FAIL", "stat:ENOENT"}}, statFails},
      {"FailOpenOnce", {{"FAKECAM_FAIL", "open:EACCES:once"}}, openFailsOnce},
      {"FailAfterN", {{"FAKECAM_FAIL", "s_fmt:EINVAL:after=1"}}, setFormatFailsAfterOne},
      {"FailTwoRules", {{"FAKECAM_FAIL", "querycap:5,cropcap:ENODATA:always"}}, twoRulesNumberAndName},
      {"FailMmap", {{"FAKECAM_FAIL", "mmap:ENOMEM"}}, mmapFails},
      {"FailDqbuf", {{"FAKECAM_FAIL", "dqbuf:EIO:after=2"}}, dequeueFailsAfterTwo},
      {"Eintr", {{"FAKECAM_EINTR", "3"}}, everyThirdIoctlInterrupted},
      {"Buffers", {{"FAKECAM_BUFFERS", "3"}}, grantedCountOverridden},
      {"BuffersDefaultClamp", {}, grantedCountClampedLikeVb2},
      {"Trace", {{"FAKECAM_TRACE", "1"}}, tracedRequests},
      {"CapsOutput", {{"FAKECAM_CAPS", "output"}}, outputVariant},
      {"CapsNoStreaming", {{"FAKECAM_CAPS", "nostreaming"}}, noStreamingVariant},
      {"CapsNone", {{"FAKECAM_CAPS", "none"}}, neitherCaptureNorOutput},
      {"CapsMetadata", {{"FAKECAM_CAPS", "metadata"}}, metadataNode},
      {"EventsErrorEmpty", {{"FAKECAM_EVENTS", "1:error,2:empty"}}, errorAndEmptyFrames},
      {"EventsOverstate", {{"FAKECAM_EVENTS", "1:overstate"}}, overstatedBytesUsed},
      {"EventsUnplug", {{"FAKECAM_EVENTS", "2:unplug"}}, unplugged},
      {"EventsStall", {{"FAKECAM_EVENTS", "1:stall=1.5"}}, stalledFrame},
      {"EventsUnplugComesBack", {{"FAKECAM_EVENTS", "2:unplug=1"}}, comesBackAfterUnplug},
      {"EventsUnplugReplugAs",
       {{"FAKECAM_EVENTS", "2:unplug=0.5:2"}, {"FAKECAM_REPLUG_AS", "/dev/video1"}, {"FAKECAM_BY_ID", kById}},
       comesBackUnderAnotherName},
      {"NodeDir", {{"FAKECAM_EVENTS", "2:unplug=2"}}, realFilesInTheNodeDirectory},
      {"AppearAfter", {{"FAKECAM_APPEAR_AFTER", "1"}}, appearsLate},
      {"AppearAfterHandedDown", {{"FAKECAM_APPEAR_AFTER", "1"}}, appearsLateForTheChildrenToo},
      {"AppearAfterNodeDir", {{"FAKECAM_APPEAR_AFTER", "1"}}, appearsLateForEveryProcess},
      {"AppearAfterBadValue",
       {{"FAKECAM_APPEAR_AFTER", "soon"}},
       reportedOnce(
           "fakecam: bad FAKECAM_APPEAR_AFTER=soon: FAKECAM_APPEAR_AFTER needs a number of seconds")},
      {"EventsEio", {{"FAKECAM_EVENTS", "1:eio=3"}}, eioBurst},
      {"EventsTruncate",
       {{"FAKECAM_EVENTS", "1:truncate=1000,3:truncate=60000000,4:truncate-every=3"}},
       truncatedFrames},
      {"EventsBadValue",
       {{"FAKECAM_EVENTS", "2:unplug=1:0"}},
       reportedOnce(
           "fakecam: bad FAKECAM_EVENTS=2:unplug=1:0: unplug=SECONDS:TIMES: TIMES must be between 1 and")},
      {"FrameBytes", {{"FAKECAM_FRAME_BYTES", "500000"}}, paddedFrames},
      {"Record", {{"FAKECAM_EVENTS", "1:error,2:empty"}}, recordedFrames},
      {"OnlyOther",
       {{"FAKECAM_ONLY", "not-this-program"}, {"FAKECAM_FAIL", "querycap:EIO"}, {"FAKECAM_BUFFERS", "3"}},
       onlyAnotherProgram},
      {"OnlyThis", {{"FAKECAM_FAIL", "querycap:EIO"}}, onlyThisProgram},
      {"BadValue", {{"FAKECAM_FPS", "fast"}}, reportedOnce("fakecam: bad FAKECAM_FPS=fast")},
      {"BoundaryBytes", {{"FAKECAM_BOUNDARY_BYTES", "2"}}, boundaryBytesInEverySecondFrame},
      {"BoundaryBytesBadValue",
       {{"FAKECAM_BOUNDARY_BYTES", "0"}},
       reportedOnce("fakecam: bad FAKECAM_BOUNDARY_BYTES=0: expected every or a frame count")},
      {"BoundaryBytesNoPaddingBlock",
       {{"FAKECAM_BOUNDARY_BYTES", "every"}},
       reportedOnce("fakecam: FAKECAM_BOUNDARY_BYTES: a 1280x720 picture fills its last MCU row",
                    [](Camera& camera) { selectMode(camera, 1280, 720); })},
      {"NonBlockingEagain", {{"FAKECAM_EVENTS", "0:stall=60"}}, nonBlockingDequeueWithNothingReady},
      {"BlockingDqbuf", {}, blockingDequeueWaits},
      {"Fionbio", {{"FAKECAM_EVENTS", "0:stall=60"}}, fionbioMakesTheNodeNonBlocking},
      {"Device", {}, devicePathMoved},
      {"QueueOwner", {}, secondHandleCannotTakeTheQueue},
      {"FpsZero", {{"FAKECAM_FPS", "0"}}, asFastAsBuffersComeBack},
  };
  return table;
}

// GoogleTest finds this by its name and uses it to describe a parameter; without it, a failure
// would show the struct as raw bytes.
void PrintTo(const SwitchCase& row, std::ostream* out) { *out << row.name; }

class Switches : public ::testing::TestWithParam<SwitchCase> {
 protected:
  // Clearing comes first, so that neither the caller's shell nor an earlier row affects this one;
  // the row's own variables come last, so that they win.
  void SetUp() override {
    clearEnvironment();
    setenv("FAKECAM_FPS", "100", 1);  // brisk frames; rows that care set their own rate
    for (const auto& [name, value] : GetParam().environment) setenv(name, value, 1);
  }
  // Also removes what the checks themselves have set, such as FAKECAM_RECORD or FAKECAM_NODE_DIR.
  void TearDown() override { clearEnvironment(); }
  static void clearEnvironment() {
    // A variable that a row sets has to be listed here, or its value would last into the rows that
    // follow.
    for (const char* name :
         {"FAKECAM_DEVICE", "FAKECAM_FPS", "FAKECAM_FRAME_BYTES", "FAKECAM_BOUNDARY_BYTES", "FAKECAM_BUFFERS",
          "FAKECAM_CAPS", "FAKECAM_FAIL", "FAKECAM_EINTR", "FAKECAM_EVENTS", "FAKECAM_RECORD",
          "FAKECAM_OPEN_LOG", "FAKECAM_ONLY", "FAKECAM_TRACE", "FAKECAM_REPLUG_AS", "FAKECAM_BY_ID",
          "FAKECAM_NODE_DIR", "FAKECAM_APPEAR_AFTER", "FAKECAM_APPEAR_AT"}) {
      unsetenv(name);
    }
  }
};

TEST_P(Switches, DoWhatTheySay) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(Fakecam, Switches, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace fakecam

// The switches act inside this very process, so it must run with the
// emulator preloaded; started without it, it starts itself again with it.
int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  // Searches within the value because LD_PRELOAD may list several libraries. After the restart the
  // name is found, so the program does not start itself over and over.
  if (preload == nullptr || std::strstr(preload, FAKECAM_LIBRARY) == nullptr) {
    setenv("LD_PRELOAD", FAKECAM_LIBRARY, 1);
    // The loader reads LD_PRELOAD only as a program starts, so setting it is not enough. Passing
    // argv on keeps GoogleTest's options, such as a filter. execv() returns only if it fails, so
    // the lines after it are the error path.
    execv("/proc/self/exe", argv);
    std::perror("re-executing with the emulated camera preloaded");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
