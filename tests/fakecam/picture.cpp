// The emulated camera's picture: a test pattern drawn straight into YUV
// planes (no colour conversion per pixel), encoded with libturbojpeg, and
// stamped with the COM segment that lets tests identify every frame.
#include "picture.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "boundary_bytes.hpp"
#include "libc.hpp"

namespace fakecam {
namespace {

// A 5x7 bitmap font: one byte per row, bit 4 the leftmost pixel.
struct Glyph {
  // Matched exactly by glyphFor(), so a lowercase letter does not find its capital.
  char c;
  // Top row first. In '1' the first row is 0x04, binary 00100, which lights only the middle
  // column.
  std::array<uint8_t, 7> rows;
};

constexpr std::array kFont{
    Glyph{'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    Glyph{'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    Glyph{'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    Glyph{'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    Glyph{'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    Glyph{'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    Glyph{'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    Glyph{'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    Glyph{'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    Glyph{'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    Glyph{'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    Glyph{'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    Glyph{'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    Glyph{'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    Glyph{'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    Glyph{'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    Glyph{'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    Glyph{'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    Glyph{'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    Glyph{'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    Glyph{'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    Glyph{'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    Glyph{'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    Glyph{'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    Glyph{'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    Glyph{'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    Glyph{'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    Glyph{'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    Glyph{'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    Glyph{':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
};

// A linear search is enough for the few short lines that draw() writes. The pointer refers to the
// constant table and stays valid.
const Glyph* glyphFor(char c) {
  for (const Glyph& glyph : kFont) {
    if (glyph.c == c) return &glyph;
  }
  return nullptr;  // drawn as a blank
}

// Adding 0.5 before the truncating cast rounds to nearest: 95.77 becomes 96. The clamp has to come
// before the cast, because converting an out-of-range double to uint8_t is undefined.
uint8_t clampByte(double value) { return static_cast<uint8_t>(std::clamp(value + 0.5, 0.0, 255.0)); }

// Rounds down to an even coordinate. One chroma sample covers 2x2 pixels, so an edge at an odd
// position would make two areas share a sample.
uint32_t even(uint32_t value) { return value & ~1U; }

// A V4L2 fourcc keeps its first character in the lowest byte, so the shifts go upwards from 0 to
// read it in order.
std::string fourccText(uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += static_cast<char>((fourcc >> (8 * i)) & 0xFF);
  return text;
}

// Cuts to whole milliseconds and pads them to three digits: 12045000000 ns gives millis "45" and
// the text "12.045". The remainder of 1000 has one to three digits, so 3 - millis.size() cannot
// wrap.
std::string secondsText(uint64_t monoNs) {
  std::string millis = std::to_string(monoNs / 1000000 % 1000);
  return std::to_string(monoNs / 1000000000) + "." + std::string(3 - millis.size(), '0') + millis;
}

constexpr uint8_t kComMarker = 0xFE;

// Appends one COM segment carrying `payload` bytes (text or zeros).
uint8_t* putComment(uint8_t* at, std::span<const uint8_t> payload) {
  // A JPEG segment's length counts its own two bytes but not the marker. It must fit 16 bits, so
  // the payload may be at most 65533 bytes.
  size_t length = payload.size() + 2;
  *at++ = 0xFF;
  *at++ = kComMarker;
  *at++ = static_cast<uint8_t>(length >> 8);
  *at++ = static_cast<uint8_t>(length & 0xFF);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  return at + payload.size();
}

// Fills `gap` bytes with COM segments of zeros (each at most 65533 bytes of
// payload, at least an empty one); fewer than 4 bytes cannot hold a segment
// and are returned to be put after EOI.
uint8_t* putPadding(uint8_t* at, size_t& gap) {
  // Zero-initialised storage, not a vector: the producer may still run
  // while static destructors do at exit.
  static constexpr std::array<uint8_t, 65533> zeros{};
  while (gap >= 4) {
    size_t segment = std::min<size_t>(gap, 4 + zeros.size());
    // With a gap of 65539 the largest segment, 65537 bytes, would leave 2 bytes that no segment
    // fits. Taking 65533 leaves 6, which the next pass fills exactly.
    if (gap - segment > 0 && gap - segment < 4) segment -= 4;  // leave room for one more segment
    at = putComment(at, std::span(zeros).first(segment - 4));
    // The gap is the caller's variable: after the loop it holds the 0 to 3 bytes that are still to
    // be written.
    gap -= segment;
  }
  return at;
}

}  // namespace

// ---------------------------------------------------------------- Picture

Picture::Picture(uint32_t width, uint32_t height)
    : width_(width),
      height_(height),
      luma_(size_t{width} * height),
      cb_(size_t{width / 2} * (height / 2)),
      cr_(size_t{width / 2} * (height / 2)) {}

// The luma weights add up to 1 and the chroma weights to 0, so greys keep both chroma values at
// 128. Red (191, 0, 0) becomes Y 57, Cb 96, Cr 224.
Picture::Colour Picture::fromRgb(int r, int g, int b) {
  return {clampByte(0.299 * r + 0.587 * g + 0.114 * b),
          clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
          clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

// Index 0 is Y, 1 is Cb and anything else Cr, the order in which libturbojpeg takes its planes.
const uint8_t* Picture::plane(int index) const {
  return index == 0 ? luma_.data() : index == 1 ? cb_.data() : cr_.data();
}

int Picture::stride(int index) const { return static_cast<int>(index == 0 ? width_ : width_ / 2); }

// Paints the half-open rectangle from (x0, y0) up to but not including (x1, y1), in all three
// planes.
void Picture::fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Colour colour) {
  // Clipping here lets callers pass edges beyond the picture, as the moving bar does near the
  // right side. What lies entirely outside ends up empty and is dropped below.
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  if (x0 >= x1 || y0 >= y1) return;
  for (uint32_t y = y0; y < y1; ++y) libc::memset(&luma_[size_t{y} * width_ + x0], colour.y, x1 - x0);
  uint32_t chromaWidth = width_ / 2;
  // Chroma bounds round outwards, so an odd edge also recolours the sample it shares with its
  // neighbour: x from 3 to 5 touches chroma columns 1 and 2, which lie under pixels 2 to 5.
  for (uint32_t y = y0 / 2; y < std::min((y1 + 1) / 2, height_ / 2); ++y) {
    uint32_t from = x0 / 2;
    uint32_t to = std::min((x1 + 1) / 2, chromaWidth);
    libc::memset(&cb_[size_t{y} * chromaWidth + from], colour.cb, to - from);
    libc::memset(&cr_[size_t{y} * chromaWidth + from], colour.cr, to - from);
  }
}

// White text on whatever is below: only the luma changes, so the chroma of
// the black text area stays neutral.
void Picture::text(uint32_t x, uint32_t y, uint32_t scale, std::string_view line) {
  for (char c : line) {
    const Glyph* glyph = glyphFor(c);
    // A character without a glyph skips the drawing but still reaches the advance at the end, so
    // it takes up the width of a blank.
    for (uint32_t row = 0; glyph != nullptr && row < 7; ++row) {
      for (uint32_t column = 0; column < 5; ++column) {
        // Column 0 tests bit 4 and column 4 tests bit 0.
        if ((glyph->rows[row] >> (4 - column) & 1) == 0) continue;
        for (uint32_t dy = 0; dy < scale && y + row * scale + dy < height_; ++dy) {
          uint32_t px = x + column * scale;
          if (px >= width_) continue;
          // One font pixel becomes a square of scale x scale samples, written a row at a time and
          // cut off at the right edge.
          libc::memset(&luma_[size_t{y + row * scale + dy} * width_ + px], 255, std::min(scale, width_ - px));
        }
      }
    }
    // Five columns of glyph and one of space.
    x += 6 * scale;
  }
}

// Draws the number twice, the second row from its complement: for value 0 the rows are made from 0
// and 0xFFFFFFFF.
void Picture::drawStrip(uint32_t value) {
  const uint32_t unit = static_cast<uint32_t>(strip::unit(static_cast<int>(width_)));
  const Colour black = fromRgb(0, 0, 0);
  const Colour white = fromRgb(255, 255, 255);
  // The planes are reused from frame to frame and drawBackground() starts below this band, so the
  // previous number's white blocks have to be erased here.
  fill(0, 0, width_, strip::kBandUnits * unit, black);
  for (uint32_t row = 0; row < 2; ++row) {
    const uint32_t top = unit / 2 + row * unit;
    const uint32_t rowValue = row == 0 ? value : ~value;
    for (int k = 0; k < strip::kBlocks; ++k) {
      if (strip::blockIsWhite(k, rowValue)) fill(k * unit, top, (k + 1) * unit, top + unit, white);
    }
  }
}

// Repaints everything below the strip, so nothing of the previous frame's bar or text survives. At
// a height of 1080 the colour bars end at 648, the grey ramp at 756, and the rest is black for the
// text.
void Picture::drawBackground(uint32_t number) {
  const uint32_t top = strip::kBandUnits * static_cast<uint32_t>(strip::unit(static_cast<int>(width_)));
  const uint32_t barsEnd = even(height_ * 60 / 100);
  const uint32_t rampEnd = even(height_ * 70 / 100);
  // 75% colour bars, the order of the SMPTE/EBU pattern.
  constexpr std::array<std::array<int, 3>, 7> kBars{
      {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0}, {191, 0, 191}, {191, 0, 0}, {0, 0, 191}}};
  for (uint32_t i = 0; i < kBars.size(); ++i) {
    uint32_t x0 = even(width_ * i / 7);
    // Neighbouring bars compute their common edge with the same formula, so no gap opens between
    // them. The last one runs to the full width, whatever the division left over.
    uint32_t x1 = i + 1 == kBars.size() ? width_ : even(width_ * (i + 1) / 7);
    fill(x0, top, x1, barsEnd, fromRgb(kBars[i][0], kBars[i][1], kBars[i][2]));
  }
  for (uint32_t i = 0; i < 8; ++i) {
    // Eight steps from black to white: 0, 36, 72, 109, 145, 182, 218, 255.
    int grey = static_cast<int>(i * 255 / 7);
    fill(even(width_ * i / 8), barsEnd, i == 7 ? width_ : even(width_ * (i + 1) / 8), rampEnd,
         fromRgb(grey, grey, grey));
  }
  fill(0, rampEnd, width_, height_, fromRgb(0, 0, 0));
  // The moving bar: black then white, so that it shows on every bar.
  const uint32_t half = std::max(2U, even(width_ / 96));
  // The product needs 64 bits, as a large frame number would overflow 32. At a width of 1920 the
  // bar moves 16 pixels a frame and starts again at the left after 120 frames.
  const uint32_t x = even(static_cast<uint32_t>(uint64_t{number} * std::max(1U, width_ / 120) % width_));
  fill(x, top, x + half, rampEnd, fromRgb(0, 0, 0));
  fill(x + half, top, x + 2 * half, rampEnd, fromRgb(255, 255, 255));
}

// Every luma sample below the strip moves by `offset`, clamped; the chroma stays, so colours keep
// their hue as a camera's brightness control leaves them.
void Picture::brighten(int offset) {
  // The minimum keeps the start inside the plane when the picture is shorter than the strip's
  // band.
  const uint32_t top = strip::kBandUnits * static_cast<uint32_t>(strip::unit(static_cast<int>(width_)));
  for (size_t at = size_t{std::min(top, height_)} * width_; at < luma_.size(); ++at)
    luma_[at] = static_cast<uint8_t>(std::clamp(luma_[at] + offset, 0, 255));
}

// The order matters: brighten() must follow the background it changes and precede the text, which
// thus stays at full white. At brightness 255 the offset is +127, so the black behind the text
// rises to 127.
void Picture::draw(uint32_t fourcc, uint32_t number, uint64_t monoNs, int32_t brightness) {
  drawBackground(number);
  if (brightness != kDefaultBrightness) brighten(brightness - kDefaultBrightness);
  drawStrip(number);
  const uint32_t scale = std::max(1U, height_ / 180);
  // Lines are 10 * scale apart, 7 for the glyph and 3 of space. timeTextRows() repeats this layout
  // and must change together with it.
  uint32_t y = even(height_ * 70 / 100) + 2 * scale;
  text(2 * scale, y, scale,
       "FAKECAM " + fourccText(fourcc) + " " + std::to_string(width_) + "X" + std::to_string(height_));
  text(2 * scale, y + 10 * scale, scale, "FRAME " + std::to_string(number));
  text(2 * scale, y + 20 * scale, scale, "TIME " + secondsText(monoNs) + " S");
}

// The upper bound is exclusive. A height of 1080 gives scale 6 and rows 888 to 930.
std::pair<uint32_t, uint32_t> Picture::timeTextRows(uint32_t height) {
  const uint32_t scale = std::max(1U, height / 180);
  const uint32_t top = even(height * 70 / 100) + 2 * scale + 20 * scale;
  return {top, std::min(height, top + 7 * scale)};
}

namespace {
// Full-range BT.601, the inverse of fromRgb().
void toRgb(int y, int cb, int cr, uint8_t* rgb, bool bgr) {
  // The factors are fixed point with 16 fraction bits (91881 / 65536 is about 1.402), and 32768
  // rounds to nearest. Y 57, Cb 96, Cr 224 gives 192, -1, 0 before clamping: rounding in both
  // directions can leave the byte range, and red 191 returns as 192.
  const int u = cb - 128;
  const int v = cr - 128;
  const int r = y + ((91881 * v + 32768) >> 16);
  const int g = y - ((22554 * u + 46802 * v + 32768) >> 16);
  const int b = y + ((116130 * u + 32768) >> 16);
  rgb[bgr ? 2 : 0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
  rgb[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
  rgb[bgr ? 0 : 2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
}
}  // namespace

// Each format checks the room it needs before writing, so a return of 0 leaves `out` untouched.
size_t Picture::pack(uint32_t fourcc, std::span<uint8_t> out) const {
  const size_t pixels = size_t{width_} * height_;
  const uint32_t chromaWidth = width_ / 2;
  const size_t chroma = size_t{chromaWidth} * (height_ / 2);
  uint8_t* at = out.data();
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
      if (out.size() < pixels * 2) return 0;
      packYuyv(out);
      return pixels * 2;
    case V4L2_PIX_FMT_UYVY:
      if (out.size() < pixels * 2) return 0;
      for (uint32_t y = 0; y < height_; ++y) {
        const uint8_t* luma = &luma_[size_t{y} * width_];
        const uint8_t* cb = &cb_[size_t{y / 2} * chromaWidth];
        const uint8_t* cr = &cr_[size_t{y / 2} * chromaWidth];
        for (uint32_t x = 0; x < chromaWidth; ++x) {
          *at++ = cb[x];
          *at++ = luma[size_t{2} * x];
          *at++ = cr[x];
          *at++ = luma[size_t{2} * x + 1];
        }
      }
      return pixels * 2;
    case V4L2_PIX_FMT_NV12:
      if (out.size() < pixels + 2 * chroma) return 0;
      std::memcpy(at, luma_.data(), pixels);
      at += pixels;
      // NV12 interleaves the two chroma planes into one, Cb first; YU12 below keeps them apart.
      for (size_t i = 0; i < chroma; ++i) {
        *at++ = cb_[i];
        *at++ = cr_[i];
      }
      return pixels + 2 * chroma;
    case V4L2_PIX_FMT_YUV420:
      if (out.size() < pixels + 2 * chroma) return 0;
      std::memcpy(at, luma_.data(), pixels);
      std::memcpy(at + pixels, cb_.data(), chroma);
      std::memcpy(at + pixels + chroma, cr_.data(), chroma);
      return pixels + 2 * chroma;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      if (out.size() < pixels * 3) return 0;
      for (uint32_t y = 0; y < height_; ++y) {
        for (uint32_t x = 0; x < width_; ++x, at += 3) {
          // The four pixels of a 2x2 block take the same chroma sample, without interpolation: (6,
          // 4) and (7, 5) both use column 3 of chroma row 2.
          const size_t c = size_t{y / 2} * chromaWidth + x / 2;
          toRgb(luma_[size_t{y} * width_ + x], cb_[c], cr_[c], at, fourcc == V4L2_PIX_FMT_BGR24);
        }
      }
      return pixels * 3;
    default:
      return 0;
  }
}

void Picture::packYuyv(std::span<uint8_t> out) const {
  const uint32_t chromaWidth = width_ / 2;
  uint8_t* at = out.data();
  for (uint32_t y = 0; y < height_; ++y) {
    const uint8_t* luma = &luma_[size_t{y} * width_];
    const uint8_t* cb = &cb_[size_t{y / 2} * chromaWidth];
    const uint8_t* cr = &cr_[size_t{y / 2} * chromaWidth];
    for (uint32_t x = 0; x < chromaWidth; ++x) {
      *at++ = luma[size_t{2} * x];
      *at++ = cb[x];
      *at++ = luma[size_t{2} * x + 1];
      *at++ = cr[x];
    }
  }
}

// ---------------------------------------------------------------- JpegEncoder

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

std::span<const uint8_t> JpegEncoder::encode(const Picture& picture) {
  // tjInitCompress() returns null on failure. It shows up here as an empty result, which prepare()
  // reports as false.
  if (handle_ == nullptr) return {};
  const int width = static_cast<int>(picture.width());
  const int height = static_cast<int>(picture.height());
  // Room for the worst case, which TJFLAG_NOREALLOC requires: the library must not replace a
  // buffer that the vector owns.
  output_.resize(tjBufSize(width, height, TJSAMP_420));
  const unsigned char* planes[3] = {picture.plane(0), picture.plane(1), picture.plane(2)};
  const int strides[3] = {picture.stride(0), picture.stride(1), picture.stride(2)};
  unsigned char* buffer = output_.data();
  // Goes in as the buffer's capacity and comes back as the JPEG's length.
  unsigned long size = output_.size();
  constexpr int kQuality = 85;
  if (tjCompressFromYUVPlanes(handle_, planes, width, strides, height, TJSAMP_420, &buffer, &size, kQuality,
                              TJFLAG_NOREALLOC) != 0) {
    return {};
  }
  return std::span(output_).first(size);
}

// ---------------------------------------------------------------- stamping

size_t stampJpeg(std::span<const uint8_t> jpeg, const FrameStamp& stamp, std::optional<uint32_t> frameBytes,
                 std::span<uint8_t> out) {
  // SOI and EOI alone take 4 bytes; the check also keeps the subtractions of 2 below from
  // wrapping.
  if (jpeg.size() < 4) return 0;
  const std::string text = frameCommentText(stamp.seq, stamp.monoNs);
  // SOI, the comment's marker and length, its text, then the JPEG without its own SOI.
  const size_t natural = 2 + 4 + text.size() + (jpeg.size() - 2);
  // A `frameBytes` below the natural size is ignored, never used to cut the frame. A JPEG of 1000
  // bytes with a 30-byte text needs 1034; asking for 1100 leaves a gap of 66, filled by one
  // segment with 62 zeros.
  const size_t total = std::max<size_t>(natural, frameBytes.value_or(0));
  if (total > out.size()) return 0;
  uint8_t* at = out.data();
  *at++ = 0xFF;
  *at++ = 0xD8;
  at = putComment(at, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  size_t gap = total - natural;
  at = putPadding(at, gap);
  std::memcpy(at, jpeg.data() + 2, jpeg.size() - 2);
  at += jpeg.size() - 2;
  std::memset(at, 0, gap);  // the last 1 to 3 bytes, after EOI
  return total;
}

// ---------------------------------------------------------------- FrameMaker

FrameMaker::FrameMaker(const Mode& mode, std::optional<uint32_t> frameBytes, bool ring,
                       std::optional<uint32_t> boundaryBytesEvery)
    : mode_(mode),
      frameBytes_(frameBytes),
      ring_(ring),
      picture_(mode.width, mode.height),
      boundaryBytesEvery_(mode.fourcc == V4L2_PIX_FMT_MJPEG ? boundaryBytesEvery : std::nullopt) {
  // An empty slot means that its picture has not been made yet.
  if (ring_) ringFrames_.resize(kRingFrames);
  if (ring_ && boundaryBytesEvery_) ringFramesWithBoundaryBytes_.resize(kRingFrames);
}

// The picture of frame `seq`: JPEG or YUYV bytes.
std::span<const uint8_t> FrameMaker::picture(uint32_t seq, uint64_t monoNs) {
  std::span<const uint8_t> bytes = plainPicture(seq, monoNs);
  if (bytes.empty() || !wantsBoundaryBytes(seq)) return bytes;
  return withBoundaryBytes(seq, bytes);
}

bool FrameMaker::wantsBoundaryBytes(uint32_t seq) const {
  // Sequence number 0 counts as a multiple, so an interval of 30 selects 0, 30, 60. The interval
  // is a divisor and must not be 0.
  return boundaryBytesEvery_ && seq % *boundaryBytesEvery_ == 0;
}

std::span<const uint8_t> FrameMaker::withBoundaryBytes(uint32_t seq, std::span<const uint8_t> jpeg) {
  // Uses the same slot number as plainPicture(), so both caches refer to the same picture. The
  // result is stored in a member because the caller receives only a view of it.
  std::vector<uint8_t>& frame = ring_ ? ringFramesWithBoundaryBytes_[seq % kRingFrames] : withBoundaryBytes_;
  if (ring_ && !frame.empty()) return frame;
  auto hidden = hideBoundaryBytes(jpeg);
  if (!hidden) {
    // Every picture of this size fails alike: give up for the stream.
    boundaryBytesProblem_ = hidden.error();
    // From here on wantsBoundaryBytes() says no, so the attempt is not repeated; this frame goes
    // out with its plain JPEG.
    boundaryBytesEvery_.reset();
    return jpeg;
  }
  frame = std::move(hidden.value());
  return frame;
}

// The picture of frame `number` as drawn and encoded, in ring mode once per slot.
std::span<const uint8_t> FrameMaker::plainPicture(uint32_t number, uint64_t monoNs) {
  const bool jpeg = mode_.fourcc == V4L2_PIX_FMT_MJPEG;
  if (ring_) {
    // From here the number is the slot: the strip and the text of a ring picture show the slot,
    // not the sequence number, and its time is that of the first drawing.
    number %= kRingFrames;
    if (!ringFrames_[number].empty()) return ringFrames_[number];
  }
  picture_.draw(mode_.fourcc, number, monoNs, brightness_);
  std::span<const uint8_t> bytes;
  if (jpeg) {
    bytes = encoder_.encode(picture_);
  } else {
    scratch_.resize(imageSize(mode_, std::nullopt));
    // pack() returns 0 for a format it cannot lay out, which makes the view empty and the frame a
    // failure.
    bytes = std::span(scratch_).first(picture_.pack(mode_.fourcc, scratch_));
  }
  if (!ring_) return bytes;
  // Copied, because the next picture overwrites the encoder's output or the scratch buffer. A
  // failed picture leaves the slot empty and is tried again on its next turn.
  ringFrames_[number].assign(bytes.begin(), bytes.end());
  return ringFrames_[number];
}

// Draws at the default brightness, so in ring mode a call after prepare() with another value
// discards the stored pictures.
size_t FrameMaker::make(uint32_t seq, uint64_t monoNs, std::span<uint8_t> out) {
  return prepare(seq, monoNs) ? finish(seq, monoNs, out) : 0;
}

void FrameMaker::useBrightness(int32_t brightness) {
  if (brightness == brightness_) return;
  brightness_ = brightness;
  // Emptied but not removed: the slots must remain, since they are indexed without a check.
  for (auto& frame : ringFrames_) frame.clear();
  for (auto& frame : ringFramesWithBoundaryBytes_) frame.clear();
}

bool FrameMaker::prepare(uint32_t seq, uint64_t drawnNs, int32_t brightness) {
  useBrightness(brightness);
  // Only a view into the encoder's output, the scratch buffer or a stored picture, so finish() has
  // to run before the next prepare().
  prepared_ = picture(seq, drawnNs);
  return !prepared_.empty();
}

size_t FrameMaker::finish(uint32_t seq, uint64_t monoNs, std::span<uint8_t> out) {
  std::span<const uint8_t> bytes = prepared_;
  if (bytes.empty()) return 0;
  // Raw formats have nowhere to carry the stamp and are copied as they are; `frameBytes_` does not
  // apply to them.
  if (mode_.fourcc != V4L2_PIX_FMT_MJPEG) {
    if (bytes.size() > out.size()) return 0;
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return bytes.size();
  }
  // The stamp goes into the copy in `out`, so a stored ring picture can be sent again under a new
  // sequence number and time.
  return stampJpeg(bytes, FrameStamp{seq, monoNs}, frameBytes_, out);
}

}  // namespace fakecam
