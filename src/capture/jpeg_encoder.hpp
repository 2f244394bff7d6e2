// JPEG from the raw pictures of cameras without Motion-JPEG (YUYV, NV12, RGB...), with
// libjpeg-turbo's TurboJPEG. The library is loaded only when a raw format is asked for, so the
// default pass-through never maps it.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace camstream {

// The formats asked for with --format: Motion-JPEG, passed through, and the raw ones encoded.
// I420 is another name of YU12.
std::optional<std::uint32_t> fourccOfName(std::string_view name);
// "YUYV"
std::string fourccName(std::uint32_t fourcc);
// Whether frames of `fourcc` are encoded here (Motion-JPEG is not: it is passed on as it is).
bool isEncodableRaw(std::uint32_t fourcc);

// Where a raw picture's samples lie in a driver's buffer.
struct RawLayout {
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytesPerLine = 0;  // of the first plane: luma, or the packed samples
  // The bytes a frame must hold for the layout: a shorter one is not encoded.
  [[nodiscard]] std::size_t frameBytes() const;
};

// The layout of the format a driver granted; an error that says why it cannot be encoded.
Result<RawLayout> rawLayoutOf(const v4l2_pix_format& granted);

// What a frame's capture tells about it, carried into its JPEG as a COM segment:
// "camstream seq=<V4L2 sequence> mono_ns=<the buffer's CLOCK_MONOTONIC timestamp in ns>".
struct CaptureStamp {
  std::uint32_t sequence = 0;
  std::uint64_t monoNs = 0;
};
std::string captureStampText(const CaptureStamp& stamp);

// libturbojpeg.so.0, loaded once and shared by every encoder; unloaded with the last of them.
class TurboJpeg;
Result<std::shared_ptr<const TurboJpeg>> loadTurboJpeg();

// One thread's encoder: a TurboJPEG handle and the scratch planes of its layout. Not to be shared
// between threads.
class JpegEncoder {
 public:
  static Result<std::unique_ptr<JpegEncoder>> create(std::shared_ptr<const TurboJpeg> library, RawLayout layout,
                                                     int quality);
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // The baseline JPEG of one raw frame (4:2:2 for YUYV and UYVY, 4:2:0 for the others), valid
  // until the next call: stage() into the encoder's own buffer, then encodeStaged().
  Result<std::span<const std::uint8_t>> encode(std::span<const std::uint8_t> raw);

  // A frame is taken from the driver's buffer in one pass that lays it out as TurboJPEG reads it:
  // interleaved samples (YUYV, UYVY, NV12's chroma) split into planes, rows packed tightly. That
  // pass is the copy that lets the buffer go back to the driver, so the encoder threads do
  // nothing but compress. The bytes the staged frame takes:
  static std::size_t stagedBytes(const RawLayout& layout);
  // Stages `raw` (at least layout.frameBytes()) into `staged` (stagedBytes()).
  static void stage(const RawLayout& layout, std::span<const std::uint8_t> raw, std::uint8_t* staged);
  // The JPEG of a staged frame, valid until the next call.
  Result<std::span<const std::uint8_t>> encodeStaged(const std::uint8_t* staged);

 private:
  JpegEncoder(std::shared_ptr<const TurboJpeg> library, RawLayout layout, int quality, void* handle);
  Status encodePlanes(const std::uint8_t* staged);
  Status encodeRgb(const std::uint8_t* pixels, int pixelFormat);

  std::shared_ptr<const TurboJpeg> library_;
  RawLayout layout_;
  int quality_;
  void* handle_;
  std::vector<std::uint8_t> scratch_;  // the staged frame of encode()
  std::vector<std::uint8_t> output_;   // tjBufSize(): no frame needs more
  std::size_t size_ = 0;
};

}  // namespace camstream
