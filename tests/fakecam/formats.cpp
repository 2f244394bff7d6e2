// The emulated camera's catalogue, shaped like a typical UVC webcam's: Motion-JPEG
// at every size at full rate, YUYV at full rate only where USB 2.0 bandwidth
// allows it.
#include "formats.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

// FAKECAM_FORMATS: a capture card's catalogue, every format at every size at full rate (HDMI and
// USB 3.0 grabbers carry raw 1080p at 30 fps). GREY and YVYU are offered but not drawn: their
// frames come out as errors.
constexpr std::array kCardFormats{
    PixelFormat{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FMT_FLAG_COMPRESSED, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_UYVY, "UYVY 4:2:2", 0, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", 0, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", 0, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8", 0, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8", 0, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_GREY, "8-bit Greyscale", 0, kMjpegSizes},
    PixelFormat{V4L2_PIX_FMT_YVYU, "YVYU 4:2:2", 0, kMjpegSizes},
};

uint32_t fourccOf(std::string_view text) {
  if (text.size() != 4) return 0;
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
         uint32_t(uint8_t(text[3])) << 24;
}

// The catalogue FAKECAM_FORMATS=FOURCC,... names, in its order; codes the card lacks are left
// out, and a list of none of them is the webcam's. Each text is parsed once and kept for the
// life of the process, since spans of it are handed out.
std::span<const PixelFormat> cardCatalogue(const std::string& text) {
  static std::mutex mutex;
  static auto* parsed = new std::map<std::string, std::vector<PixelFormat>>;
  std::lock_guard lock(mutex);
  auto [entry, fresh] = parsed->try_emplace(text);
  if (fresh) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const uint32_t fourcc = fourccOf(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      for (const PixelFormat& format : kCardFormats) {
        if (format.fourcc == fourcc) entry->second.push_back(format);
      }
    }
  }
  if (entry->second.empty()) return kFormats;
  return entry->second;
}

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

std::span<const PixelFormat> catalogue() {
  const char* card = std::getenv("FAKECAM_FORMATS");
  if (card == nullptr || *card == '\0') return kFormats;
  return cardCatalogue(card);
}

const PixelFormat* findFormat(uint32_t fourcc) {
  for (const PixelFormat& format : catalogue()) {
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

Mode defaultMode() {
  const PixelFormat& first = catalogue().front();
  if (first.fourcc == V4L2_PIX_FMT_MJPEG) return Mode{V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 30}};
  return Mode{first.fourcc, first.sizes.front().width, first.sizes.front().height, {1, first.sizes.front().fps.front()}};
}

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
  if (format == nullptr) format = &catalogue().front();
  const FrameSize* best = &format->sizes.front();
  for (const FrameSize& size : format->sizes) {
    if (sizeDistance(size, width, height) < sizeDistance(*best, width, height)) best = &size;
  }
  return Mode{format->fourcc, best->width, best->height, nearestInterval(*best, interval)};
}

uint32_t bytesPerLine(const Mode& mode) {
  switch (mode.fourcc) {
    case V4L2_PIX_FMT_MJPEG:
      return 0;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return mode.width * 3;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_GREY:
      return mode.width;
    default:
      return mode.width * 2;
  }
}

uint32_t imageSize(const Mode& mode, std::optional<uint32_t> frameBytes) {
  // Webcams announce dwMaxVideoFrameSize; two bytes per pixel is what most
  // report for Motion-JPEG too, and it bounds any JPEG of this picture.
  uint32_t size = mode.width * mode.height * 2;
  switch (mode.fourcc) {
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      size = mode.width * mode.height * 3;
      break;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
      size = mode.width * mode.height * 3 / 2;
      break;
    case V4L2_PIX_FMT_GREY:
      size = mode.width * mode.height;
      break;
    default:
      break;
  }
  return std::max(size, frameBytes.value_or(0));
}

void describeMode(const Mode& mode, std::optional<uint32_t> frameBytes, v4l2_pix_format& pix) {
  pix = {};
  pix.width = mode.width;
  pix.height = mode.height;
  pix.pixelformat = mode.fourcc;
  pix.field = V4L2_FIELD_NONE;
  pix.bytesperline = bytesPerLine(mode);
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
