#include "capture/placeholder.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace camstream {
namespace {

// A placeholder decoded again, in RGB.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::string error;  // TurboJPEG's, when it could not decode

  [[nodiscard]] const std::uint8_t* pixel(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  }
  // The brightness of a grey pixel.
  [[nodiscard]] int at(int x, int y) const { return pixel(x, y)[1]; }
  // How far the picture strays from grey: the largest difference between two channels of a pixel.
  [[nodiscard]] int tint() const {
    int tint = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
      tint = std::max({tint, std::abs(rgb[i] - rgb[i + 1]), std::abs(rgb[i + 1] - rgb[i + 2])});
    return tint;
  }
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded picture;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &picture.width, &picture.height, &subsampling,
                          &colourspace) == 0) {
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), picture.rgb.data(), picture.width, 0, picture.height,
                      TJPF_RGB, TJFLAG_STOPONWARNING) != 0)
      picture.error = tjGetErrorStr2(decoder);
  } else {
    picture.error = tjGetErrorStr2(decoder);
  }
  tjDestroy(decoder);
  return picture;
}

// The markers from SOI up to the first scan, walked segment by segment; 0 marks a broken layout.
std::vector<std::uint8_t> markersUpToScan(std::span<const std::uint8_t> jpeg) {
  std::vector<std::uint8_t> markers;
  if (jpeg.size() < 2 || jpeg[0] != 0xFF) return {0};
  markers.push_back(jpeg[1]);
  std::size_t at = 2;
  while (markers.back() != 0xDA) {
    if (at + 4 > jpeg.size() || jpeg[at] != 0xFF) return {0};
    markers.push_back(jpeg[at + 1]);
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  return markers;
}

struct Size {
  int width;
  int height;
};

std::string named(Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// The sizes a camera may be set to, the smallest pictures, and the shapes that squeeze the text.
const Size kSizes[] = {{1920, 1080}, {1280, 720},  {640, 480}, {320, 240}, {160, 120}, {3840, 2160},
                       {4096, 2160}, {8192, 8192}, {16, 16},   {1, 1},     {2, 1},     {7, 13},
                       {8192, 1},    {1, 8192},    {8192, 24}, {8191, 40}, {119, 200}, {1001, 701}};

TEST(Placeholder, IsABaselineJpegOfTheSizeAsked) {
  for (const Size size : kSizes) {
    SCOPED_TRACE(named(size));
    Result<std::vector<std::uint8_t>> jpeg = makePlaceholderJpeg(size.width, size.height);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
    const std::vector<std::uint8_t>& bytes = jpeg.value();
    ASSERT_GE(bytes.size(), 4U);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);  // SOI
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
    EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);  // EOI

    // The frame header is SOF0 (baseline), the only one, before the one scan.
    const std::vector<std::uint8_t> markers = markersUpToScan(bytes);
    ASSERT_NE(markers.front(), 0) << "broken segment layout";
    std::vector<std::uint8_t> frames;
    std::copy_if(markers.begin(), markers.end(), std::back_inserter(frames), [](std::uint8_t marker) {
      return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    });
    EXPECT_EQ(frames, std::vector<std::uint8_t>{0xC0});

    const Decoded picture = decode(bytes);
    EXPECT_EQ(picture.error, "");
    EXPECT_EQ(picture.width, size.width);
    EXPECT_EQ(picture.height, size.height);
  }
}

// Ink: the second line is drawn at 170, the headline near white, on a ground of 48.
constexpr int kInk = 110;
constexpr int kBright = 200;
constexpr int kGround = 48;

TEST(Placeholder, ShowsTheTextCentredOnADarkGround) {
  const Size sizes[] = {{1920, 1080}, {1280, 720},  {640, 480}, {320, 240},  {160, 120},
                        {3840, 2160}, {4096, 2160}, {8192, 24}, {1001, 701}, {119, 200}};
  for (const Size size : sizes) {
    SCOPED_TRACE(named(size));
    Result<std::vector<std::uint8_t>> jpeg = makePlaceholderJpeg(size.width, size.height);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
    const Decoded picture = decode(jpeg.value());
    ASSERT_EQ(picture.error, "");
    const int w = picture.width;
    const int h = picture.height;
    EXPECT_LE(picture.tint(), 3) << "not grey";
    for (const auto& [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
      EXPECT_NEAR(picture.at(x, y), kGround, 4) << "corner " << x << "," << y;

    // Where the ink is: its box, and whether the headline's bright ink crosses the middle band.
    int left = w, right = -1, top = h, bottom = -1;
    bool brightInTheMiddle = false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int value = picture.at(x, y);
        if (value < kInk) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        if (value >= kBright && y >= h / 3 && y < h - h / 3) brightInTheMiddle = true;
      }
    ASSERT_GE(right, 0) << "no text";
    EXPECT_TRUE(brightInTheMiddle);
    // Centred across (a glyph's blank column and JPEG's rounding allow a few pixels) and down.
    EXPECT_LE(std::abs((left + right) - (w - 1)), std::max(4, w / 100)) << left << ".." << right;
    EXPECT_LE(std::abs((top + bottom) - (h - 1)), std::max(4, h / 20)) << top << ".." << bottom;
    // Off the picture's top and bottom tenths, and no wider than the width's middle 90%.
    EXPECT_GE(top, h / 10 - 2);
    EXPECT_LE(bottom, h - h / 10 + 1);
    EXPECT_GE(left, w / 20 - 2);
    EXPECT_LE(right, w - w / 20 + 1);
  }
}

// The row bands that hold ink, top to bottom, each with its brightest value.
struct Band {
  int top;
  int bottom;
  int brightest;
};

std::vector<Band> inkBands(const Decoded& picture) {
  std::vector<Band> bands;
  bool inBand = false;
  for (int y = 0; y < picture.height; ++y) {
    int brightest = 0;
    for (int x = 0; x < picture.width; ++x) brightest = std::max(brightest, picture.at(x, y));
    if (brightest < kInk) {
      inBand = false;
      continue;
    }
    if (!inBand) bands.push_back({y, y, 0});
    inBand = true;
    bands.back().bottom = y;
    bands.back().brightest = std::max(bands.back().brightest, brightest);
  }
  return bands;
}

TEST(Placeholder, HeadlineAboveASmallerDimmerSecondLine) {
  for (const Size size : {Size{640, 480}, Size{1920, 1080}, Size{3840, 2160}}) {
    SCOPED_TRACE(named(size));
    Result<std::vector<std::uint8_t>> jpeg = makePlaceholderJpeg(size.width, size.height);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
    const std::vector<Band> bands = inkBands(decode(jpeg.value()));
    // The headline has no descenders: one band; the second line's "g" descends a little below the
    // rest, which may come out as a band of its own.
    ASSERT_GE(bands.size(), 2U);
    ASSERT_LE(bands.size(), 3U);
    const Band& headline = bands.front();
    const Band& second = bands[1];
    EXPECT_GE(headline.brightest, kBright);
    EXPECT_LT(second.brightest, kBright);
    EXPECT_GT(headline.bottom - headline.top, second.bottom - second.top);
    // The headline is large enough to read from across a room: 7 glyph rows of at least 3 pixels.
    EXPECT_GE(headline.bottom - headline.top + 1, 7 * 3);
  }
}

TEST(Placeholder, PicturesTooSmallForTheTextArePlainGround) {
  for (const Size size :
       {Size{1, 1}, Size{16, 16}, Size{118, 500}, Size{8192, 1}, Size{1, 8192}, Size{640, 8}}) {
    SCOPED_TRACE(named(size));
    Result<std::vector<std::uint8_t>> jpeg = makePlaceholderJpeg(size.width, size.height);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
    const Decoded picture = decode(jpeg.value());
    ASSERT_EQ(picture.error, "");
    EXPECT_LE(picture.tint(), 3) << "not grey";
    const auto [darkest, brightest] = std::minmax_element(picture.rgb.begin(), picture.rgb.end());
    EXPECT_NEAR(*darkest, kGround, 4);
    EXPECT_NEAR(*brightest, kGround, 4);
  }
}

TEST(Placeholder, RefusesSizesOutOfRange) {
  for (const Size size :
       {Size{0, 480}, Size{640, 0}, Size{-1, 480}, Size{8193, 100}, Size{100, 8193}, Size{65535, 65535}}) {
    SCOPED_TRACE(named(size));
    Result<std::vector<std::uint8_t>> jpeg = makePlaceholderJpeg(size.width, size.height);
    ASSERT_FALSE(jpeg.ok());
    EXPECT_NE(jpeg.error().text().find(named(size)), std::string::npos) << jpeg.error().text();
  }
}

}  // namespace
}  // namespace camstream
