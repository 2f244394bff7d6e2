// The frames the emulated camera delivers: the test pattern, its JPEG
// encoding and the stamped, padded frame that lands in a buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "fakecam_frame.hpp"
#include "formats.hpp"

namespace fakecam {

// The brightness control's default: the picture as drawn without it.
inline constexpr int32_t kDefaultBrightness = 128;

// The test pattern of one frame in planar YUV 4:2:0, full-range BT.601.
class Picture {
 public:
  Picture(uint32_t width, uint32_t height);
  // `number` goes into the strip and the text, `monoNs` into the text. `brightness` (0..255, the
  // camera's control) lifts or lowers the picture below the strip, which stays readable; at
  // kDefaultBrightness the picture is drawn as it always was.
  void draw(uint32_t fourcc, uint32_t number, uint64_t monoNs, int32_t brightness = kDefaultBrightness);
  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }
  [[nodiscard]] const uint8_t* plane(int index) const;
  [[nodiscard]] int stride(int index) const;
  // Packs the picture as YUYV 4:2:2 into `out` (width * height * 2 bytes).
  void packYuyv(std::span<uint8_t> out) const;
  // Lays the picture out in `fourcc` (YUYV, UYVY, NV12, YU12, RGB3, BGR3) as a driver's buffer
  // holds it, rows tightly packed, into `out`; the bytes written, 0 for a format it is not drawn
  // in or an `out` too small. The 4:2:2 formats repeat each chroma row of the 4:2:0 picture, the
  // RGB ones convert it pixel by pixel (full-range BT.601, as JFIF).
  size_t pack(uint32_t fourcc, std::span<uint8_t> out) const;
  // The rows of the frame's capture-time text: drawn when the frame is drawn, it is the one part
  // of the picture that its stamp does not tell.
  static std::pair<uint32_t, uint32_t> timeTextRows(uint32_t height);

 private:
  struct Colour {
    uint8_t y, cb, cr;
  };
  static Colour fromRgb(int r, int g, int b);
  void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Colour colour);
  void text(uint32_t x, uint32_t y, uint32_t scale, std::string_view line);
  void drawStrip(uint32_t value);
  void drawBackground(uint32_t number);
  void brighten(int offset);

  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> luma_;
  std::vector<uint8_t> cb_;
  std::vector<uint8_t> cr_;
};

// One libturbojpeg compressor (a handle serves one thread at a time).
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  // The JPEG of `picture`, valid until the next call; empty on failure.
  std::span<const uint8_t> encode(const Picture& picture);

 private:
  void* handle_;
  std::vector<uint8_t> output_;
};

// Writes `jpeg` into `out` with the stamp's COM segment right after SOI,
// padded to `frameBytes` when that is set and larger. Returns the bytes
// written, or 0 when `out` is too small.
size_t stampJpeg(std::span<const uint8_t> jpeg, const FrameStamp& stamp, std::optional<uint32_t> frameBytes,
                 std::span<uint8_t> out);

// Makes the frames of one stream: draws and encodes every frame, or, in
// ring mode, each of kRingFrames pictures once. With `boundaryBytesEvery`
// set, the JPEG of every frame whose sequence number is a multiple of it
// holds kBoundaryBytes (in ring mode also made once per picture).
class FrameMaker {
 public:
  FrameMaker(const Mode& mode, std::optional<uint32_t> frameBytes, bool ring,
             std::optional<uint32_t> boundaryBytesEvery = std::nullopt);
  // Fills `out` with frame `seq` captured at `monoNs`; the bytes used, or 0.
  size_t make(uint32_t seq, uint64_t monoNs, std::span<uint8_t> out);
  // The same in two steps, so that the stamp can be the moment the frame is
  // complete (as a driver stamps a buffer when it is done), not the moment
  // its drawing began: prepare() draws and encodes, its text showing
  // `drawnNs`; finish() writes the prepared frame stamped with `monoNs`.
  bool prepare(uint32_t seq, uint64_t drawnNs, int32_t brightness = kDefaultBrightness);
  size_t finish(uint32_t seq, uint64_t monoNs, std::span<uint8_t> out);
  // Why frames go without kBoundaryBytes although they were asked for
  // (a picture without a padding block); they do from then on.
  [[nodiscard]] const std::optional<camstream::Error>& boundaryBytesProblem() const {
    return boundaryBytesProblem_;
  }

 private:
  std::span<const uint8_t> picture(uint32_t seq, uint64_t monoNs);
  std::span<const uint8_t> plainPicture(uint32_t number, uint64_t monoNs);
  // In ring mode, a picture made once stands for its slot only at the brightness it was made with.
  void useBrightness(int32_t brightness);
  [[nodiscard]] bool wantsBoundaryBytes(uint32_t seq) const;
  std::span<const uint8_t> withBoundaryBytes(uint32_t seq, std::span<const uint8_t> jpeg);

  Mode mode_;
  std::optional<uint32_t> frameBytes_;
  bool ring_;
  Picture picture_;
  JpegEncoder encoder_;
  std::optional<uint32_t> boundaryBytesEvery_;
  std::optional<camstream::Error> boundaryBytesProblem_;
  int32_t brightness_ = kDefaultBrightness;
  std::vector<std::vector<uint8_t>> ringFrames_;  // encoded JPEG or packed YUYV per slot
  std::vector<std::vector<uint8_t>> ringFramesWithBoundaryBytes_;
  std::vector<uint8_t> withBoundaryBytes_;
  std::vector<uint8_t> scratch_;
  std::span<const uint8_t> prepared_;
};

}  // namespace fakecam
