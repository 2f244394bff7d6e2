// How soon the parts of a stream reach a viewer, measured against the emulated camera's record and
// clock: a broadcast viewer slower than the camera gets the frame that was newest when it had
// read the one before, not a backlog of older frames that the kernel holds for it; and a part
// leaves the moment it is written, even while the viewer has not yet acknowledged the one before.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fakecam_frame.hpp"
#include "frame_record.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"

namespace camstream::e2e {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = false;
#else
constexpr bool kInstrumented = true;
#endif

class DeliveryTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env, std::vector<std::string> args) {
    service_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{.env = record_.serviceEnv(std::move(env)), .args = std::move(args)});
    ASSERT_TRUE(service_->waitForPort()) << service_->stderrText();
  }

  FrameRecord record_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---------------------------------------------------------------- a slow broadcast viewer

// A viewer that reads a part, pauses for three camera periods and reads the next: a third of the
// camera's rate. Big frames (half a megabyte; a webcam's 1080p pictures come to a few hundred
// kilobytes), so that what the kernel may hold for the viewer with the service's cap on unsent
// bytes is less than one frame, and what it holds without it (a send buffer that grows to
// megabytes) is many.
constexpr std::uint64_t kBigFrameBytes = 500000;
constexpr auto kViewerPause = 100ms;
constexpr int kSettleParts = 5;  // until the buffers on the way have filled
constexpr int kMeasuredParts = 30;

TEST_F(DeliveryTest, ASlowBroadcastViewerGetsTheNewestFrameNotABacklog) {
  start({{"FAKECAM_FRAME_BYTES", std::to_string(kBigFrameBytes)}}, {"--broadcast"});
  StreamViewer viewer;
  // The viewer's own receive buffer is the viewer's business: left to the kernel's tuning it grows
  // to a megabyte and more for a viewer that takes a whole part at once, and then holds a
  // backlog that no server could prevent. 64 KiB asked (the kernel doubles it) keeps it below
  // one frame, so that how old the parts are shows what the service's side holds.
  const int receiveBuffer = 64 * 1024;
  ASSERT_EQ(::setsockopt(viewer.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead(10s)) << service_->stderrText();

  // How many frames the camera had captured beyond each part's frame by the time the viewer had
  // read the part before it: the service starts a part only when the one before is written, so
  // with nothing but the viewer's small buffer and the limited unsent bytes in between, the part
  // is the newest frame of that moment, or the one before it.
  std::vector<std::int64_t> behind;
  std::uint64_t newestWhenReady = 0;
  for (int i = 0; i < kSettleParts + kMeasuredParts; ++i) {
    std::optional<Part> part = viewer.nextPart(5s);
    ASSERT_TRUE(part) << "part " << i << "\n" << service_->stderrText();
    ASSERT_TRUE(record_.isCapturedFrame(*part)) << "part " << i << " seq " << part->seq;
    if (i >= kSettleParts) {
      behind.push_back(static_cast<std::int64_t>(newestWhenReady) - static_cast<std::int64_t>(part->seq));
    }
    newestWhenReady = record_.newestSeq().value_or(0);
    std::this_thread::sleep_for(kViewerPause);
  }

  std::string listed;
  for (std::int64_t frames : behind) listed += " " + std::to_string(frames);
  std::printf("frames behind the newest capture:%s\n", listed.c_str());
  // An instrumented service beside a dozen instrumented tests falls a frame period or two
  // behind the camera now and then for reasons of its own; a backlog in the kernel puts a slow
  // viewer ten frames and more behind, part after part.
  const std::int64_t allowed = kInstrumented ? 3 : 1;
  const auto late =
      std::count_if(behind.begin(), behind.end(), [&](std::int64_t frames) { return frames > allowed; });
  EXPECT_LE(late, kMeasuredParts / 5)
      << "parts more than " << allowed << " frame(s) older than the newest capture:" << listed;
}

// ---------------------------------------------------------------- a part while the last is unacknowledged

// When bytes of a connection arrived: the total received so far, sampled as it grows.
struct Arrival {
  std::uint64_t ns;
  std::size_t total;
};

struct BatchedRead {
  std::string bytes;
  std::vector<Arrival> arrivals;
  std::string ended;  // why it stopped before its time, if it did
};

// Reads a connection the way a busy viewer does, in batches: bytes are taken only once the oldest
// of them has waited `batch`. The kernel acknowledges received data when it is read or when its
// delayed-ACK timer fires (40 ms at the earliest), so each segment stays unacknowledged for the
// batch's time. Meanwhile the size of the receive queue is sampled every 0.2 ms, which tells
// when each byte arrived without reading it.
BatchedRead readInBatches(int fd, std::chrono::nanoseconds batch, std::chrono::nanoseconds duration) {
  BatchedRead read;
  const std::uint64_t end = monotonicNs() + static_cast<std::uint64_t>(duration.count());
  std::uint64_t waitingSince = 0;  // when the oldest byte not yet read arrived; 0: none waits
  for (std::uint64_t now = monotonicNs(); now < end; now = monotonicNs()) {
    int queued = 0;
    if (::ioctl(fd, SIOCINQ, &queued) != 0) {
      read.ended = std::string("SIOCINQ: ") + std::strerror(errno);
      break;
    }
    const std::size_t total = read.bytes.size() + static_cast<std::size_t>(queued);
    if (queued > 0 && (read.arrivals.empty() || read.arrivals.back().total < total)) {
      read.arrivals.push_back({now, total});
      if (waitingSince == 0) waitingSince = now;
    }
    if (queued > 0 && now - waitingSince >= static_cast<std::uint64_t>(batch.count())) {
      char chunk[1 << 16];
      ssize_t got;
      while ((got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        read.bytes.append(chunk, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        read.ended =
            got == 0 ? "the service closed the connection" : std::string("recv: ") + std::strerror(errno);
        break;
      }
      waitingSince = 0;
    }
    const timespec pause{0, 200000};
    ::nanosleep(&pause, nullptr);
  }
  return read;
}

// Small frames (640x480: about 18 KB, far below loopback's 64 KiB segment) at 60 frames per
// second, read in batches of 30 ms: each part is written while the one before, sent as a segment
// smaller than the maximum, is not yet acknowledged. Nagle's algorithm would hold it until that
// acknowledgement comes, 13 ms and more later; sent at once, it arrives within a millisecond
// of its capture.
constexpr int kSmallFrameFps = 60;
constexpr auto kBatch = 30ms;
constexpr auto kReadFor = 3s;
// The receiver acknowledges the first segments of a connection at once (quick-ack): from half a
// second on, every acknowledgement is a late one.
constexpr std::size_t kSettleFrames = kSmallFrameFps / 2;
// Later than this, a frame was held back: half a frame period.
constexpr double kHeldMs = 8.0;

TEST_F(DeliveryTest, APartLeavesAtOnceWhileTheOneBeforeIsUnacknowledged) {
  start({{"FAKECAM_FPS", std::to_string(kSmallFrameFps)}}, {"--size", "640x480"});
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  const BatchedRead read = readInBatches(viewer.fd(), kBatch, kReadFor);

  const std::size_t headEnd = read.bytes.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << service_->stderrText();
  ASSERT_EQ(read.bytes.substr(0, read.bytes.find("\r\n")), "HTTP/1.1 200 OK");
  std::map<std::uint64_t, fakecam::RecordLine> captured;
  for (const fakecam::RecordLine& line : record_.lines()) captured[line.seq] = line;

  const auto* all = reinterpret_cast<const std::uint8_t*>(read.bytes.data());
  const std::span<const std::uint8_t> body(all + headEnd + 4, read.bytes.size() - headEnd - 4);
  std::vector<double> lateMs;
  std::string listed;
  std::size_t received = 0;
  for (std::span<const std::uint8_t> frame : fakecam::splitFrames(body)) {
    std::optional<fakecam::FrameStamp> stamp = fakecam::parseFrameStamp(frame);
    ASSERT_TRUE(stamp);
    auto line = captured.find(stamp->seq);
    ASSERT_NE(line, captured.end()) << "seq " << stamp->seq << " is no captured frame";
    if (frame.size() < line->second.bytes) break;  // the last one, still coming
    ASSERT_EQ(fakecam::crc32(frame.first(line->second.bytes)), line->second.crc32) << "seq " << stamp->seq;
    if (received++ < kSettleFrames) continue;
    // When the frame's last byte had arrived.
    const std::size_t frameEnd = static_cast<std::size_t>(frame.data() - all) + line->second.bytes;
    auto arrived = std::find_if(read.arrivals.begin(), read.arrivals.end(),
                                [&](const Arrival& arrival) { return arrival.total >= frameEnd; });
    ASSERT_NE(arrived, read.arrivals.end());
    lateMs.push_back((static_cast<double>(arrived->ns) - static_cast<double>(stamp->monoNs)) / 1e6);
    char text[32];
    std::snprintf(text, sizeof text, " %.1f", lateMs.back());
    listed += text;
  }
  std::printf("ms from capture to arrival:%s\n", listed.c_str());

  // Nearly every frame the camera made in the time (a stalled stream is no quick one).
  const std::size_t expected = static_cast<std::size_t>(kReadFor / 1s) * kSmallFrameFps - kSettleFrames;
  ASSERT_GE(lateMs.size(), expected * 3 / 4) << "the stream stalled or ended: " << read.ended << "\n"
                                             << service_->stderrText();
  // On a busy machine the service or this sampler is late now and then; frames held for an
  // acknowledgement are late time and again (four in ten and more).
  const auto held = std::count_if(lateMs.begin(), lateMs.end(), [](double ms) { return ms > kHeldMs; });
  EXPECT_LE(static_cast<std::size_t>(held), lateMs.size() / (kInstrumented ? 5 : 10))
      << held << " of " << lateMs.size() << " frames arrived more than " << kHeldMs
      << " ms after their capture";
}

}  // namespace
}  // namespace camstream::e2e
