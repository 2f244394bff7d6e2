// The emulator's frames and the helpers tests read them with: stamps,
// padding, and the frame-number strip read back from decoded and rescaled
// pictures.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <string_view>

#include "fakecam_frame.hpp"
#include "picture.hpp"

namespace fakecam {
namespace {

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  uint8_t* at(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

Rgb decode(std::span<const uint8_t> jpeg) {
  Rgb image;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &image.width, &image.height, &subsampling,
                          &colourspace) == 0) {
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), image.pixels.data(), image.width, 0, image.height,
                      TJPF_RGB, 0) != 0) {
      image = {};
    }
  }
  tjDestroy(decoder);
  return image;
}

std::vector<uint8_t> makeFrame(const Mode& mode, uint32_t seq, uint64_t monoNs,
                               std::optional<uint32_t> frameBytes = std::nullopt, bool ring = false) {
  FrameMaker maker(mode, frameBytes, ring);
  std::vector<uint8_t> out(imageSize(mode, frameBytes));
  out.resize(maker.make(seq, monoNs, out));
  return out;
}

// `source` drawn at `scale` with its top-left corner at (left, top) on a
// white canvas, sampled bilinearly as a browser would show it.
Rgb screenshot(Rgb& source, int canvasWidth, int canvasHeight, int left, int top, double scale) {
  Rgb canvas{canvasWidth, canvasHeight,
             std::vector<uint8_t>(static_cast<size_t>(canvasWidth) * canvasHeight * 3, 255)};
  for (int y = 0; y < static_cast<int>(source.height * scale) && top + y < canvasHeight; ++y) {
    for (int x = 0; x < static_cast<int>(source.width * scale) && left + x < canvasWidth; ++x) {
      double sx = std::min((x + 0.5) / scale - 0.5, source.width - 1.001);
      double sy = std::min((y + 0.5) / scale - 0.5, source.height - 1.001);
      int x0 = std::max(0, static_cast<int>(sx)), y0 = std::max(0, static_cast<int>(sy));
      double fx = std::max(0.0, sx - x0), fy = std::max(0.0, sy - y0);
      for (int c = 0; c < 3; ++c) {
        double value = source.at(x0, y0)[c] * (1 - fx) * (1 - fy) + source.at(x0 + 1, y0)[c] * fx * (1 - fy) +
                       source.at(x0, y0 + 1)[c] * (1 - fx) * fy + source.at(x0 + 1, y0 + 1)[c] * fx * fy;
        canvas.at(left + x, top + y)[c] = static_cast<uint8_t>(value + 0.5);
      }
    }
  }
  return canvas;
}

TEST(Crc32, MatchesTheZlibCheckValue) {
  const std::string_view check = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926U);
}

struct ModeCase {
  Mode mode;
  uint32_t seq;
};

void PrintTo(const ModeCase& row, std::ostream* out) {
  *out << row.mode.width << "x" << row.mode.height << " seq " << row.seq;
}

class EveryMjpegSize : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EveryMjpegSize, FrameCarriesItsStampAndDecodesWithItsNumberInTheStrip) {
  const auto [mode, seq] = GetParam();
  const uint64_t monoNs = 123456789012345ULL;
  const auto jpeg = makeFrame(mode, seq, monoNs);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(parseFrameStamp(jpeg), (FrameStamp{seq, monoNs}));
  const std::string comment = "fakecam seq=" + std::to_string(seq) + " mono_ns=" + std::to_string(monoNs);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(jpeg.data()) + 6, comment.size()), comment);
  Rgb image = decode(jpeg);
  ASSERT_EQ(image.width, static_cast<int>(mode.width));
  ASSERT_EQ(image.height, static_cast<int>(mode.height));
  EXPECT_EQ(strip::readStrip(image.pixels.data(), image.width, image.height, size_t(image.width) * 3), seq);
}

INSTANTIATE_TEST_SUITE_P(Fakecam, EveryMjpegSize,
                         ::testing::Values(ModeCase{{V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 30}}, 0},
                                           ModeCase{{V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 30}}, 0xA5C3F00FU},
                                           ModeCase{{V4L2_PIX_FMT_MJPEG, 1280, 720, {1, 30}}, 0xFFFFFFFFU},
                                           ModeCase{{V4L2_PIX_FMT_MJPEG, 640, 480, {1, 15}}, 1234567}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           const ModeCase& row = info.param;
                           return std::to_string(row.mode.width) + "x" + std::to_string(row.mode.height) +
                                  "_" + std::to_string(row.seq);
                         });

TEST(Frame, PaddingReachesExactlyTheRequestedSizeAndKeepsTheJpegValid) {
  const Mode mode = defaultMode();
  const size_t natural = makeFrame(mode, 7, 1000).size();
  // 1 to 3 missing bytes fit no COM segment; 65537 + 1 needs two segments.
  for (size_t extra :
       {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{65538}, size_t{300000}}) {
    const auto wanted = static_cast<uint32_t>(natural + extra);
    const auto jpeg = makeFrame(mode, 7, 1000, wanted);
    ASSERT_EQ(jpeg.size(), wanted) << "extra " << extra;
    EXPECT_EQ(parseFrameStamp(jpeg), (FrameStamp{7, 1000})) << "extra " << extra;
    Rgb image = decode(jpeg);
    ASSERT_EQ(image.width, 1920) << "extra " << extra;
    EXPECT_EQ(strip::readStrip(image.pixels.data(), image.width, image.height, 1920 * 3), 7U)
        << "extra " << extra;
  }
  EXPECT_EQ(makeFrame(mode, 7, 1000, static_cast<uint32_t>(natural / 2)).size(), natural)
      << "a frame is never cut to fit";
}

TEST(Frame, RingModeRepeatsThePictureButNotTheStamp) {
  const Mode mode{V4L2_PIX_FMT_MJPEG, 640, 480, {1, 30}};
  FrameMaker maker(mode, std::nullopt, true);
  std::vector<uint8_t> out(imageSize(mode, std::nullopt));
  for (uint32_t seq : {3U, 19U, 35U}) {
    out.resize(imageSize(mode, std::nullopt));
    out.resize(maker.make(seq, seq * 1000ULL, out));
    EXPECT_EQ(parseFrameStamp(out), (FrameStamp{seq, seq * 1000ULL}));
    Rgb image = decode(out);
    EXPECT_EQ(strip::readStrip(image.pixels.data(), image.width, image.height, 640 * 3), seq % kRingFrames);
  }
}

TEST(Strip, ReadsBackFromARescaledPictureAnywhereOnAPage) {
  const uint32_t seq = 0x00C0FFEEU;
  Rgb frame = decode(makeFrame(defaultMode(), seq, 1));
  ASSERT_EQ(frame.width, 1920);
  for (double scale : {1.0, 0.5, 0.37}) {
    Rgb page = screenshot(frame, 2200, 1400, 131, 77, scale);
    EXPECT_EQ(strip::readStrip(page.pixels.data(), page.width, page.height, size_t(page.width) * 3), seq)
        << "scale " << scale;
  }
}

TEST(Strip, RefusesAPictureWithoutACompleteStrip) {
  Rgb frame = decode(makeFrame(defaultMode(), 0x12345678U, 1));
  ASSERT_EQ(frame.width, 1920);
  const int unit = strip::unit(1920);
  // Black out the stop marker's last block: the strip is no longer whole.
  for (int y = unit / 2; y < unit / 2 + unit; ++y) std::memset(frame.at(38 * unit, y), 0, size_t(unit) * 3);
  EXPECT_EQ(strip::readStrip(frame.pixels.data(), frame.width, frame.height, 1920 * 3), std::nullopt);
  Rgb blank{640, 480, std::vector<uint8_t>(640 * 480 * 3, 255)};
  EXPECT_EQ(strip::readStrip(blank.pixels.data(), 640, 480, 640 * 3), std::nullopt);
}

TEST(Record, LinesRoundTripAndTornLinesAreRejected) {
  const RecordLine line{42, 123456, 0x0badf00dU, 987654321, "error"};
  const std::string text = formatRecordLine(line);
  EXPECT_EQ(text, "seq=42 bytes=123456 crc32=0badf00d mono_ns=987654321 flags=error");
  EXPECT_EQ(parseRecordLine(text), line);
  EXPECT_EQ(parseRecord(text + "\n" + text + "\n"), (std::vector<RecordLine>{line, line}));
  EXPECT_EQ(parseRecord(text + "\n" + text.substr(0, 20)), std::nullopt);
  EXPECT_EQ(parseRecordLine("seq=42 bytes=1 crc32=0badf00d mono_ns=9 flags=late"), std::nullopt);
}

}  // namespace
}  // namespace fakecam
