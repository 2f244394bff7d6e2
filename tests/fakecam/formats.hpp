// What the emulated camera offers: its pixel formats, frame sizes and frame
// intervals, and the rules that pick the nearest of them for a request.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace fakecam {

struct FrameSize {
  uint32_t width;
  uint32_t height;
  std::span<const uint32_t> fps;  // fastest first, as UVC descriptors list them
};

struct PixelFormat {
  uint32_t fourcc;
  std::string_view description;  // the text the kernel's V4L2 core gives this code
  uint32_t flags;                // V4L2_FMT_FLAG_*
  std::span<const FrameSize> sizes;
};

// The current mode of the camera: format, size and frame interval.
struct Mode {
  uint32_t fourcc;
  uint32_t width;
  uint32_t height;
  v4l2_fract interval;  // seconds per frame
  bool operator==(const Mode& other) const {
    return fourcc == other.fourcc && width == other.width && height == other.height &&
           interval.numerator == other.interval.numerator &&
           interval.denominator == other.interval.denominator;
  }
};

std::span<const PixelFormat> catalogue();
const PixelFormat* findFormat(uint32_t fourcc);
const FrameSize* findSize(uint32_t fourcc, uint32_t width, uint32_t height);

// Motion-JPEG 1920x1080 at 30 frames per second.
Mode defaultMode();

// What VIDIOC_TRY_FMT answers: an unknown format becomes the default one,
// the size the catalogue size nearest to the request (uvcvideo's measure:
// the area where the two rectangles do not overlap), and the interval the
// one of that size nearest to `interval`.
Mode nearestMode(uint32_t fourcc, uint32_t width, uint32_t height, v4l2_fract interval);

// The interval of `size` nearest to `wanted`; the fastest one for 0/0.
v4l2_fract nearestInterval(const FrameSize& size, v4l2_fract wanted);

// The bytes of a row of the first plane; 0 for Motion-JPEG.
uint32_t bytesPerLine(const Mode& mode);

// Bytes one buffer needs for `mode`; at least `frameBytes` when it is set.
uint32_t imageSize(const Mode& mode, std::optional<uint32_t> frameBytes);

// The single-plane format record for `mode`.
void describeMode(const Mode& mode, std::optional<uint32_t> frameBytes, v4l2_pix_format& pix);

}  // namespace fakecam
