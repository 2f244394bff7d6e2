// The emulated camera's catalogue, shaped like a typical UVC webcam's: Motion-JPEG
// at every size at full rate, YUYV at full rate only where USB 2.0 bandwidth
// allows it.
#include "formats.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace fakecam {
namespace {

constexpr std::array<uint32_t, 2> kFullAndHalfRate{30, 15};
constexpr std::array<uint32_t, 1> kTenFps{10};
constexpr std::array<uint32_t, 1> kFiveFps{5};

constexpr std::array kMjpegSizes{
    FrameSize{1920, 1080, kFullAndHalfRate},
    FrameSize{1280, 720, kFullAndHalfRate},
    FrameSize{640, 480, kFullAndHalfRate},
};

constexpr std::array kYuyvSizes{
    FrameSize{640, 480, kFullAndHalfRate},
    FrameSize{1280, 720, kTenFps},
    FrameSize{1920, 1080, kFiveFps},
};

constexpr std::array kFormats{
    PixelFormat{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FMT_FLAG_COMPRESSED, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0, kYuyvSizes},
};

// uvcvideo's distance between two sizes: the area the rectangles do not share.
uint64_t sizeDistance(const FrameSize& size, uint32_t width, uint32_t height) {
  uint64_t overlap = uint64_t{std::min(size.width, width)} * std::min(size.height, height);
  return uint64_t{size.width} * size.height + uint64_t{width} * height - 2 * overlap;
}

// Seconds per frame as a double; a zero numerator or denominator has no value.
std::optional<double> seconds(v4l2_fract interval) {
  if (interval.numerator == 0 || interval.denominator == 0) return std::nullopt;
  return static_cast<double>(interval.numerator) / interval.denominator;
}

}  // namespace

std::span<const PixelFormat> catalogue() { return kFormats; }

const PixelFormat* findFormat(uint32_t fourcc) {
  for (const PixelFormat& format : kFormats) {
    if (format.fourcc == fourcc) return &format;
  }
  return nullptr;
}

const FrameSize* findSize(uint32_t fourcc, uint32_t width, uint32_t height) {
  const PixelFormat* format = findFormat(fourcc);
  if (format == nullptr) return nullptr;
  for (const FrameSize& size : format->sizes) {
    if (size.width == width && size.height == height) return &size;
  }
  return nullptr;
}

Mode defaultMode() { return Mode{V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 30}}; }

v4l2_fract nearestInterval(const FrameSize& size, v4l2_fract wanted) {
  auto target = seconds(wanted);
  uint32_t best = size.fps.front();
  if (target) {
    for (uint32_t fps : size.fps) {
      if (std::abs(1.0 / fps - *target) < std::abs(1.0 / best - *target)) best = fps;
    }
  }
  return {1, best};
}

Mode nearestMode(uint32_t fourcc, uint32_t width, uint32_t height, v4l2_fract interval) {
  const PixelFormat* format = findFormat(fourcc);
  if (format == nullptr) format = &kFormats.front();
  const FrameSize* best = &format->sizes.front();
  for (const FrameSize& size : format->sizes) {
    if (sizeDistance(size, width, height) < sizeDistance(*best, width, height)) best = &size;
  }
  return Mode{format->fourcc, best->width, best->height, nearestInterval(*best, interval)};
}

uint32_t imageSize(const Mode& mode, std::optional<uint32_t> frameBytes) {
  // Webcams announce dwMaxVideoFrameSize; two bytes per pixel is what most
  // report for Motion-JPEG too, and it bounds any JPEG of this picture.
  uint32_t size = mode.width * mode.height * 2;
  return std::max(size, frameBytes.value_or(0));
}

void describeMode(const Mode& mode, std::optional<uint32_t> frameBytes, v4l2_pix_format& pix) {
  pix = {};
  pix.width = mode.width;
  pix.height = mode.height;
  pix.pixelformat = mode.fourcc;
  pix.field = V4L2_FIELD_NONE;
  pix.bytesperline = mode.fourcc == V4L2_PIX_FMT_YUYV ? mode.width * 2 : 0;
  pix.sizeimage = imageSize(mode, frameBytes);
  // JFIF: BT.601 matrix over the full 0-255 range, sRGB primaries.
  pix.colorspace = V4L2_COLORSPACE_SRGB;
  pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
  pix.quantization = V4L2_QUANTIZATION_FULL_RANGE;
  pix.xfer_func = V4L2_XFER_FUNC_SRGB;
  // The V4L2 core marks every single-plane format it returns this way so
  // that applications know the extended fields above are valid.
  pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
}

}  // namespace fakecam
