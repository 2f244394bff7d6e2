// The emulator's frames and the helpers tests read them with: stamps,
// padding, and the frame-number strip read back from decoded and rescaled
// pictures.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "boundary_bytes.hpp"
#include "decoded_picture.hpp"
#include "fakecam_frame.hpp"
#include "picture.hpp"

namespace fakecam {
namespace {

// Builds frames straight from a FrameMaker, with no device or queue involved, and checks them by
// parsing the stamp, decoding the picture and searching the raw bytes. This helper makes one frame
// with a fresh maker, so nothing carries over between calls; tests of the ring or of every nth
// frame hold on to a maker of their own. Frames that go through decode() come back as 0x0 on any
// decoder error or warning, which is why width checks double as validity checks.
std::vector<uint8_t> makeFrame(const Mode& mode, uint32_t seq, uint64_t monoNs,
                               std::optional<uint32_t> frameBytes = std::nullopt, bool ring = false,
                               std::optional<uint32_t> boundaryBytesEvery = std::nullopt) {
  FrameMaker maker(mode, frameBytes, ring, boundaryBytesEvery);
  // Room for the largest frame of the mode, as a capture buffer has; make() returns the bytes it
  // used and the rest is cut off.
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
      // Maps pixel centres: at scale 0.5, x = 0 gives 0.5, an even mix of columns 0 and 1. The
      // limit of width - 1.001 keeps x0 + 1 inside: for 1920 columns sx ends at 1918.999, so x0 is
      // 1918 and its neighbour 1919.
      double sx = std::min((x + 0.5) / scale - 0.5, source.width - 1.001);
      double sy = std::min((y + 0.5) / scale - 0.5, source.height - 1.001);
      // Scales above 1 put the first centres below 0; both the index and the weight are held at 0
      // there.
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

// GoogleTest finds this by argument-dependent lookup and prints it for a failing row in place of
// the struct's raw bytes.
void PrintTo(const ModeCase& row, std::ostream* out) {
  *out << row.mode.width << "x" << row.mode.height << " seq " << row.seq;
}

class EveryMjpegSize : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EveryMjpegSize, FrameCarriesItsStampAndDecodesWithItsNumberInTheStrip) {
  const auto [mode, seq] = GetParam();
  // Too large for 32 bits, so a stamp that truncated the time would not compare equal.
  const uint64_t monoNs = 123456789012345ULL;
  const auto jpeg = makeFrame(mode, seq, monoNs);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(parseFrameStamp(jpeg), (FrameStamp{seq, monoNs}));
  const std::string comment = "fakecam seq=" + std::to_string(seq) + " mono_ns=" + std::to_string(monoNs);
  // Offset 6 skips SOI (2 bytes), the COM marker (2) and its length (2): the stamp must be the
  // very first segment.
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
                           // The frame number is part of the name because test names must be
                           // unique and two rows share 1920x1080.
                           return std::to_string(row.mode.width) + "x" + std::to_string(row.mode.height) +
                                  "_" + std::to_string(row.seq);
                         });

TEST(Frame, PaddingReachesExactlyTheRequestedSizeAndKeepsTheJpegValid) {
  const Mode mode = defaultMode();
  // The stamp's decimal digits are part of the frame, so the padded frames below use the same
  // number and time; other values could change the natural size.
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
  // The requested size is a minimum: asking for half leaves the frame at its natural length.
  EXPECT_EQ(makeFrame(mode, 7, 1000, static_cast<uint32_t>(natural / 2)).size(), natural)
      << "a frame is never cut to fit";
}

TEST(Frame, RingModeRepeatsThePictureButNotTheStamp) {
  const Mode mode{V4L2_PIX_FMT_MJPEG, 640, 480, {1, 30}};
  FrameMaker maker(mode, std::nullopt, true);
  std::vector<uint8_t> out(imageSize(mode, std::nullopt));
  // These numbers are 16 apart and fall into one ring slot, so the strip repeats while the stamp
  // must still tell them apart.
  for (uint32_t seq : {3U, 19U, 35U}) {
    // Grows the buffer back to full size, since the previous round cut it down to its own frame's
    // length.
    out.resize(imageSize(mode, std::nullopt));
    out.resize(maker.make(seq, seq * 1000ULL, out));
    EXPECT_EQ(parseFrameStamp(out), (FrameStamp{seq, seq * 1000ULL}));
    Rgb image = decode(out);
    EXPECT_EQ(strip::readStrip(image.pixels.data(), image.width, image.height, 640 * 3), seq % kRingFrames);
  }
}

// A view, not a copy: the bytes must outlive it. Searches go by length, so zero bytes do not end
// them.
std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Where the entropy-coded data lies: from the SOS segment to EOI.
std::pair<size_t, size_t> entropyCodedData(std::span<const uint8_t> jpeg) {
  const size_t scan = textOf(jpeg).find("\xFF\xDA");
  const size_t end = textOf(jpeg).rfind("\xFF\xD9");
  if (scan == std::string_view::npos || end == std::string_view::npos) return {0, 0};
  // The big-endian length counts its own two bytes but not the marker: with 00 0C the data begins
  // at scan + 2 + 12.
  return {scan + 2 + ((size_t{jpeg[scan + 2]} << 8) | jpeg[scan + 3]), end};
}

// Pictures of other frame numbers code differently, so each puts the
// padding block at another bit offset.
class BoundaryBytesInEachPicture : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BoundaryBytesInEachPicture, LieInTheEntropyCodedDataAndThePictureStaysTheSame) {
  const uint32_t seq = GetParam();
  const auto plain = makeFrame(defaultMode(), seq, 1000);
  const auto marked = makeFrame(defaultMode(), seq, 1000, std::nullopt, false, 1);
  // If the plain frame held the sequence by chance, finding it in the marked one would prove
  // nothing.
  ASSERT_EQ(textOf(plain).find(kBoundaryBytes), std::string_view::npos);
  const size_t at = textOf(marked).find(kBoundaryBytes);
  ASSERT_NE(at, std::string_view::npos);
  const auto [begin, end] = entropyCodedData(marked);
  EXPECT_GT(at, begin);
  EXPECT_LT(at, end);
  EXPECT_EQ(parseFrameStamp(marked), (FrameStamp{seq, 1000}));
  // libturbojpeg fails on a warning too (extraneous bytes, a broken scan).
  Rgb before = decode(plain);
  Rgb after = decode(marked);
  ASSERT_EQ(after.width, 1920);
  ASSERT_EQ(after.height, 1080);
  EXPECT_TRUE(after.pixels == before.pixels) << "the picture changed";
}

INSTANTIATE_TEST_SUITE_P(Fakecam, BoundaryBytesInEachPicture,
                         ::testing::Values(0U, 1U, 2U, 3U, 7U, 0xA5C3F00FU));

TEST(BoundaryBytes, GoIntoEveryNthFrameInRingModeToo) {
  const Mode mode = defaultMode();
  for (bool ring : {false, true}) {
    // One maker serves all the numbers below, so whatever it keeps between frames is exercised
    // too.
    FrameMaker maker(mode, std::nullopt, ring, 3);
    std::vector<uint8_t> out;
    // 3 and 19 share a ring slot, one with the bytes and one without.
    for (uint32_t seq : {0U, 1U, 3U, 19U, 48U}) {
      out.resize(imageSize(mode, std::nullopt));
      out.resize(maker.make(seq, seq * 1000ULL, out));
      // Expected in 0, 3 and 48 but not in 1 and 19. The decision follows the full frame number,
      // not the ring slot.
      EXPECT_EQ(textOf(out).find(kBoundaryBytes) != std::string_view::npos, seq % 3 == 0)
          << "seq " << seq << (ring ? " ring" : "");
      EXPECT_EQ(parseFrameStamp(out), (FrameStamp{seq, seq * 1000ULL}));
      Rgb image = decode(out);
      EXPECT_EQ(strip::readStrip(image.pixels.data(), image.width, image.height, 1920 * 3),
                ring ? seq % kRingFrames : seq);
    }
    EXPECT_FALSE(maker.boundaryBytesProblem().has_value());
  }
}

TEST(BoundaryBytes, KeepThePaddedSize) {
  // Measured with the boundary bytes already in, because hiding them may change the length of the
  // coded data.
  const size_t natural = makeFrame(defaultMode(), 5, 1000, std::nullopt, false, 1).size();
  const auto padded = makeFrame(defaultMode(), 5, 1000, static_cast<uint32_t>(natural + 1000), false, 1);
  EXPECT_EQ(padded.size(), natural + 1000);
  EXPECT_NE(textOf(padded).find(kBoundaryBytes), std::string_view::npos);
  EXPECT_EQ(decode(padded).width, 1920);
}

TEST(BoundaryBytes, APictureWithoutPaddingBlocksGoesWithoutAndSaysWhy) {
  // With MCUs of 16x16, 1280x720 is exactly 80 by 45 of them and nothing is left over, whereas
  // 1080 lines need 68 rows (1088 lines) and leave 8 lines of padding.
  const Mode mode{V4L2_PIX_FMT_MJPEG, 1280, 720, {1, 30}};
  FrameMaker maker(mode, std::nullopt, false, 1);
  std::vector<uint8_t> out(imageSize(mode, std::nullopt));
  out.resize(maker.make(0, 1000, out));
  EXPECT_EQ(textOf(out).find(kBoundaryBytes), std::string_view::npos);
  // An assertion, not an expectation, because the next lines dereference the value.
  ASSERT_TRUE(maker.boundaryBytesProblem().has_value());
  EXPECT_NE(maker.boundaryBytesProblem()->text().find("1280x720"), std::string::npos)
      << maker.boundaryBytesProblem()->text();
  EXPECT_EQ(decode(out).width, 1280);
}

TEST(BoundaryBytes, ABrokenJpegIsAnErrorNotACrash) {
  const auto jpeg = makeFrame(defaultMode(), 1, 1000);
  // Half the file: the scan breaks off and there is no EOI.
  std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(jpeg.size() / 2));
  EXPECT_FALSE(hideBoundaryBytes(cut).ok());
  std::vector<uint8_t> garbled = jpeg;
  // Taken before the fill, which leaves headers, length and EOI as they were. The filler is 0xFE
  // because 0xFF would start a marker.
  const auto [begin, end] = entropyCodedData(garbled);
  // Ones make codes no table has; the scan ends where its marker is.
  std::fill(garbled.begin() + static_cast<ptrdiff_t>(begin), garbled.begin() + static_cast<ptrdiff_t>(end),
            0xFE);
  EXPECT_FALSE(hideBoundaryBytes(garbled).ok());
  EXPECT_FALSE(hideBoundaryBytes({}).ok());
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
  // Strip positions are multiples of this unit, which depends on the picture's width: the block
  // blacked out below starts 38 units from the left and half a unit down.
  const int unit = strip::unit(1920);
  // Black out the stop marker's last block: the strip is no longer whole.
  for (int y = unit / 2; y < unit / 2 + unit; ++y) std::memset(frame.at(38 * unit, y), 0, size_t(unit) * 3);
  EXPECT_EQ(strip::readStrip(frame.pixels.data(), frame.width, frame.height, 1920 * 3), std::nullopt);
  // All white, so there is no strip to find at all.
  Rgb blank{640, 480, std::vector<uint8_t>(640 * 480 * 3, 255)};
  EXPECT_EQ(strip::readStrip(blank.pixels.data(), 640, 480, 640 * 3), std::nullopt);
}

TEST(Record, LinesRoundTripAndTornLinesAreRejected) {
  const RecordLine line{42, 123456, 0x0badf00dU, 987654321, "error"};
  const std::string text = formatRecordLine(line);
  // The checksum is eight lowercase hex digits and keeps its leading zero.
  EXPECT_EQ(text, "seq=42 bytes=123456 crc32=0badf00d mono_ns=987654321 flags=error");
  EXPECT_EQ(parseRecordLine(text), line);
  EXPECT_EQ(parseRecord(text + "\n" + text + "\n"), (std::vector<RecordLine>{line, line}));
  // The first 20 characters end after the byte count. One torn line rejects the whole record, not
  // just itself.
  EXPECT_EQ(parseRecord(text + "\n" + text.substr(0, 20)), std::nullopt);
  // Every field is well formed here except the flag, whose word is not an accepted one.
  EXPECT_EQ(parseRecordLine("seq=42 bytes=1 crc32=0badf00d mono_ns=9 flags=late"), std::nullopt);
}

}  // namespace
}  // namespace fakecam
