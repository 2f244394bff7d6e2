// The encoder pool and its encoders: raw layouts as drivers lay them out, JPEGs decoded again with
// TurboJPEG, the order and stamps of what comes back, the drops of a pool that is behind, and the
// driver buffer held while the viewers have no room. Runs under ASan/UBSan and TSan as well.
#include "capture/encoder_pool.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace camstream {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 64;

// The picture of frame `n`: a luma ramp shifted by n, chroma in two halves, so that frames differ
// and a frame's JPEG tells which raw frame it was made of.
std::uint8_t lumaAt(std::uint32_t x, std::uint32_t y, std::uint32_t n) {
  return static_cast<std::uint8_t>(16 + (x * 2 + y + n * 7) % 200);
}
std::uint8_t cbAt(std::uint32_t x, std::uint32_t /*y*/) { return x < kWidth / 2 ? 90 : 170; }
std::uint8_t crAt(std::uint32_t /*x*/, std::uint32_t y) { return y < kHeight / 2 ? 100 : 150; }

// Frame `n` laid out in `fourcc` with rows `stride` bytes apart (0: tightly packed).
std::vector<std::uint8_t> rawFrame(std::uint32_t fourcc, std::uint32_t n, std::uint32_t stride = 0) {
  std::vector<std::uint8_t> out;
  auto row = [&](std::uint32_t bytes) { return stride != 0 ? stride : bytes; };
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
      const std::uint32_t pitch = row(kWidth * 2);
      out.assign(std::size_t{pitch} * kHeight, 0);
      const bool yuyv = fourcc == V4L2_PIX_FMT_YUYV;
      for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; x += 2) {
          std::uint8_t* at = &out[std::size_t{y} * pitch + x * 2];
          at[yuyv ? 0 : 1] = lumaAt(x, y, n);
          at[yuyv ? 2 : 3] = lumaAt(x + 1, y, n);
          at[yuyv ? 1 : 0] = cbAt(x, y);
          at[yuyv ? 3 : 2] = crAt(x, y);
        }
      break;
    }
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420: {
      const std::uint32_t pitch = row(kWidth);
      out.assign(std::size_t{pitch} * kHeight * 3 / 2, 0);
      for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) out[std::size_t{y} * pitch + x] = lumaAt(x, y, n);
      std::uint8_t* chroma = &out[std::size_t{pitch} * kHeight];
      for (std::uint32_t y = 0; y < kHeight / 2; ++y)
        for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
          if (fourcc == V4L2_PIX_FMT_NV12) {
            chroma[std::size_t{y} * pitch + 2 * x] = cbAt(2 * x, 2 * y);
            chroma[std::size_t{y} * pitch + 2 * x + 1] = crAt(2 * x, 2 * y);
          } else {
            chroma[std::size_t{y} * (pitch / 2) + x] = cbAt(2 * x, 2 * y);
            chroma[std::size_t{pitch / 2} * (kHeight / 2) + std::size_t{y} * (pitch / 2) + x] = crAt(2 * x, 2 * y);
          }
        }
      break;
    }
    default: {  // RGB3, BGR3: a grey ramp of the luma alone
      const std::uint32_t pitch = row(kWidth * 3);
      out.assign(std::size_t{pitch} * kHeight, 0);
      for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
          std::memset(&out[std::size_t{y} * pitch + x * 3], lumaAt(x, y, n), 3);
    }
  }
  return out;
}

v4l2_pix_format granted(std::uint32_t fourcc, std::uint32_t bytesPerLine = 0) {
  v4l2_pix_format format{};
  format.pixelformat = fourcc;
  format.width = kWidth;
  format.height = kHeight;
  format.bytesperline = bytesPerLine;
  return format;
}

// PSNR of the decoded luma against frame `n`'s, in dB.
double lumaPsnr(std::span<const std::uint8_t> jpeg, std::uint32_t n) {
  tjhandle decoder = tjInitDecompress();
  std::vector<std::uint8_t> grey(std::size_t{kWidth} * kHeight);
  const int failed = tjDecompress2(decoder, jpeg.data(), jpeg.size(), grey.data(), kWidth, kWidth, kHeight,
                                   TJPF_GRAY, 0);
  tjDestroy(decoder);
  if (failed != 0) return 0;
  double squares = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const double d = double(grey[std::size_t{y} * kWidth + x]) - lumaAt(x, y, n);
      squares += d * d;
    }
  const double mse = squares / (double(kWidth) * kHeight);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The stamp camstream's COM segment carries, right after SOI.
std::string stampOf(const Frame& frame) {
  if (frame.size() < 6 || frame[2] != 0xFF || frame[3] != 0xFE) return {};
  const std::size_t length = (std::size_t{frame[4]} << 8) | frame[5];
  return std::string(reinterpret_cast<const char*>(frame.data()) + 6, length - 2);
}

struct FormatCase {
  const char* name;
  std::uint32_t fourcc;
  std::uint32_t paddedStride;  // a driver that pads its rows
};

class EncoderLayouts : public ::testing::TestWithParam<FormatCase> {};

// Tightly packed and with padded rows: a row taken at the wrong stride shows as a picture that
// matches nowhere.
TEST_P(EncoderLayouts, DecodeToTheirPicture) {
  const FormatCase& format = GetParam();
  Result<std::shared_ptr<const TurboJpeg>> library = loadTurboJpeg();
  ASSERT_TRUE(library) << library.error().text();
  for (std::uint32_t stride : {0U, format.paddedStride}) {
    Result<RawLayout> layout = rawLayoutOf(granted(format.fourcc, stride));
    ASSERT_TRUE(layout) << layout.error().text();
    Result<std::unique_ptr<JpegEncoder>> encoder = JpegEncoder::create(library.value(), layout.value(), 90);
    ASSERT_TRUE(encoder) << encoder.error().text();
    for (std::uint32_t n : {3U, 11U}) {
      const std::vector<std::uint8_t> raw = rawFrame(format.fourcc, n, stride);
      Result<std::span<const std::uint8_t>> jpeg = encoder.value()->encode(raw);
      ASSERT_TRUE(jpeg) << jpeg.error().text();
      EXPECT_GE(lumaPsnr(jpeg.value(), n), 35) << format.name << " stride " << stride << " frame " << n;
      EXPECT_LT(lumaPsnr(jpeg.value(), n + 1), 30) << "frame " << n << " looks like the next one";
    }
    // Short of a picture: refused, not read past its end.
    const std::vector<std::uint8_t> raw = rawFrame(format.fourcc, 0, stride);
    EXPECT_FALSE(encoder.value()->encode(std::span(raw).first(raw.size() - 1)));
  }
}

INSTANTIATE_TEST_SUITE_P(Raw, EncoderLayouts,
                         ::testing::Values(FormatCase{"YUYV", V4L2_PIX_FMT_YUYV, kWidth * 2 + 64},
                                           FormatCase{"UYVY", V4L2_PIX_FMT_UYVY, kWidth * 2 + 32},
                                           FormatCase{"NV12", V4L2_PIX_FMT_NV12, kWidth + 32},
                                           FormatCase{"YU12", V4L2_PIX_FMT_YUV420, kWidth + 32},
                                           FormatCase{"RGB3", V4L2_PIX_FMT_RGB24, kWidth * 3 + 16},
                                           FormatCase{"BGR3", V4L2_PIX_FMT_BGR24, kWidth * 3 + 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RawLayout, RefusesWhatCannotBeEncoded) {
  struct Case {
    v4l2_pix_format format;
    const char* says;
  };
  v4l2_pix_format odd = granted(V4L2_PIX_FMT_YUYV);
  odd.width = 95;
  v4l2_pix_format small = granted(V4L2_PIX_FMT_NV12);
  small.sizeimage = kWidth * kHeight;  // no room for the chroma
  const Case cases[] = {
      {granted(V4L2_PIX_FMT_GREY), "the driver grants GREY, which camstream cannot encode to JPEG"},
      {granted(V4L2_PIX_FMT_MJPEG), "the driver grants MJPG, which camstream cannot encode"},
      {odd, "odd width (95)"},
      {small, "fewer than a picture of 96x64 takes"},
  };
  for (const Case& c : cases) {
    Result<RawLayout> layout = rawLayoutOf(c.format);
    ASSERT_FALSE(layout) << c.says;
    EXPECT_NE(layout.error().text().find(c.says), std::string::npos) << layout.error().text();
  }
}

TEST(EncoderThreads, FollowTheFrameSizeRateAndCores) {
  struct Case {
    std::uint32_t width, height, fps;
    unsigned cores, threads;
  };
  for (const Case& c : {Case{1920, 1080, 30, 16, 2}, Case{1280, 720, 30, 16, 1}, Case{640, 480, 30, 16, 1},
                        Case{1920, 1080, 60, 16, 4}, Case{3840, 2160, 30, 16, 7}, Case{3840, 2160, 60, 64, 8},
                        Case{1920, 1080, 30, 2, 1}, Case{1920, 1080, 30, 1, 1}}) {
    EXPECT_EQ(defaultEncoderThreads(c.width, c.height, c.fps, c.cores), c.threads)
        << c.width << "x" << c.height << "@" << c.fps << " on " << c.cores << " cores";
  }
}

// A pool on a loop of the test's own, its JPEGs collected as the viewers' queue would take them.
class PoolTest : public ::testing::Test {
 protected:
  void startPool(unsigned threads, std::chrono::milliseconds slowdown = 0ms) {
    Result<RawLayout> layout = rawLayoutOf(granted(V4L2_PIX_FMT_YUYV));
    ASSERT_TRUE(layout);
    Result<std::shared_ptr<EncoderPool>> pool =
        EncoderPool::start(loop_.get_executor(), EncoderSettings{layout.value(), 80, threads, slowdown});
    ASSERT_TRUE(pool) << pool.error().text();
    pool_ = pool.value();
    pool_->feed(FrameOutlet{[] { return true; }, nullptr,
                            [this](Frame& frame) {
                              if (!room_) return false;
                              frames_.push_back(std::move(frame));
                              return true;
                            },
                            [this](std::function<void(bool)> handler) { roomWaiter_ = std::move(handler); }});
  }

  void take(std::uint32_t n, std::size_t bytes = 0) {
    const std::vector<std::uint8_t> raw = rawFrame(V4L2_PIX_FMT_YUYV, n);
    pool_->take(std::span(raw).first(bytes != 0 ? bytes : raw.size()), CaptureStamp{n, 1000ULL * n},
                [this] { ++released_; });
  }

  // Runs the loop until at most `inFlight` frames taken are not yet accounted for (handed on,
  // dropped or failed), or 10 s have passed.
  void settle(std::uint64_t inFlight = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const EncoderCounts counts = pool_->counts();
      if (counts.taken - (counts.dropped + counts.encoded + counts.failed) <= inFlight) break;
      loop_.restart();  // a loop that ran out of work stays stopped until then
      loop_.run_for(5ms);
    }
  }

  boost::asio::io_context loop_{1};
  std::shared_ptr<EncoderPool> pool_;
  std::vector<Frame> frames_;
  bool room_ = true;
  std::function<void(bool)> roomWaiter_;
  int released_ = 0;
};

// Encoders finish in whatever order they like; the frames still come back in the order they
// were taken, each with its own stamp and its own picture. Frames are taken as fast as the pool
// has room for them without a drop, so that two are always being encoded at once.
TEST_F(PoolTest, FramesComeBackInCaptureOrderWithTheirStamps) {
  startPool(4);
  constexpr std::uint32_t kFrames = 60;
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    settle(kWaitingFrames - 1);
    take(n);
  }
  settle();
  EXPECT_EQ(released_, static_cast<int>(kFrames));
  const EncoderCounts counts = pool_->counts();
  EXPECT_EQ(counts.dropped, 0U);
  EXPECT_EQ(counts.encoded, kFrames);
  ASSERT_EQ(frames_.size(), kFrames);
  std::int64_t last = -1;
  for (const Frame& frame : frames_) {
    const std::string stamp = stampOf(frame);
    std::uint32_t n = 0;
    ASSERT_EQ(std::sscanf(stamp.c_str(), "camstream seq=%u", &n), 1) << stamp;
    EXPECT_EQ(stamp, "camstream seq=" + std::to_string(n) + " mono_ns=" + std::to_string(1000ULL * n));
    EXPECT_GT(static_cast<std::int64_t>(n), last) << "out of capture order";
    last = n;
    EXPECT_GE(lumaPsnr(frame, n), 35) << "frame " << n << " holds another frame's picture";
  }
}

// One encoder, each encode 200 ms: of twenty frames taken at once, the one being encoded and the
// newest that waited come out; the oldest waiting ones are dropped and counted, every driver
// buffer goes back at once, and the pool keeps no more than its few buffers.
TEST_F(PoolTest, BehindEncodersDropTheOldestWaitingFrames) {
  startPool(1, 200ms);
  take(0);
  std::this_thread::sleep_for(50ms);  // frame 0 is being encoded
  for (std::uint32_t n = 1; n < 20; ++n) take(n);
  settle();
  EXPECT_EQ(released_, 20);
  const EncoderCounts counts = pool_->counts();
  EXPECT_EQ(counts.taken, 20U);
  EXPECT_EQ(counts.dropped, 20U - 1 - kWaitingFrames);
  ASSERT_EQ(frames_.size(), 1 + kWaitingFrames);
  EXPECT_EQ(stampOf(frames_[0]).rfind("camstream seq=0 ", 0), 0U);
  EXPECT_EQ(stampOf(frames_[1]).rfind("camstream seq=18 ", 0), 0U);
  EXPECT_EQ(stampOf(frames_[2]).rfind("camstream seq=19 ", 0), 0U);
}

// While the viewers' queue has no room, the frame that cannot be handed on waits, and the driver
// buffer of the next raw frame is held: capture stands still instead of dropping. Room hands the
// frame on and gives the buffer back.
TEST_F(PoolTest, AFullOutletHoldsTheNextBufferUntilThereIsRoom) {
  startPool(1);
  room_ = false;
  take(0);
  EXPECT_EQ(released_, 1);
  settle();
  ASSERT_TRUE(roomWaiter_) << "the frame was not left waiting for room";
  take(1);
  EXPECT_EQ(released_, 1) << "the buffer went back although the viewers have no room";
  settle();
  room_ = true;
  std::exchange(roomWaiter_, nullptr)(true);
  EXPECT_EQ(released_, 2);
  ASSERT_EQ(frames_.size(), 2U);
  EXPECT_EQ(stampOf(frames_[1]).rfind("camstream seq=1 ", 0), 0U);
}

// A frame short of a picture is counted as failed and not handed on; the next one is.
TEST_F(PoolTest, AShortFrameIsCountedAndSkipped) {
  startPool(2);
  take(0, kWidth * kHeight);
  take(1);
  settle();
  EXPECT_EQ(pool_->counts().failed, 1U);
  ASSERT_EQ(frames_.size(), 1U);
  EXPECT_EQ(stampOf(frames_[0]).rfind("camstream seq=1 ", 0), 0U);
}

}  // namespace
}  // namespace camstream
