// Raw pictures to JPEG; see jpeg_encoder.hpp. The layouts are those of the V4L2 documentation
// (Documentation/userspace-api/media/v4l/pixfmt-packed-yuv.rst, pixfmt-yuv-planar.rst,
// pixfmt-rgb.rst): single-plane buffers, rows bytesperline apart.
#include "capture/jpeg_encoder.hpp"

#include <dlfcn.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "base/shared_library.hpp"

namespace camstream {

namespace {

struct Name {
  std::string_view text;
  std::uint32_t fourcc;
};

constexpr std::array<Name, 8> kNames{{
    {"MJPG", V4L2_PIX_FMT_MJPEG},
    {"YUYV", V4L2_PIX_FMT_YUYV},
    {"UYVY", V4L2_PIX_FMT_UYVY},
    {"NV12", V4L2_PIX_FMT_NV12},
    {"YU12", V4L2_PIX_FMT_YUV420},
    {"I420", V4L2_PIX_FMT_YUV420},
    {"RGB3", V4L2_PIX_FMT_RGB24},
    {"BGR3", V4L2_PIX_FMT_BGR24},
}};

constexpr const char* kLibrary = "libturbojpeg.so.0";  // Debian's libturbojpeg0, the ABI of turbojpeg.h

// Each plane's width and height from the luma's: chroma rounds up, as V4L2 and TurboJPEG both do.
constexpr std::uint32_t half(std::uint32_t side) { return (side + 1) / 2; }

}  // namespace

std::optional<std::uint32_t> fourccOfName(std::string_view name) {
  for (const Name& known : kNames) {
    if (known.text == name) return known.fourcc;
  }
  return std::nullopt;
}

std::string fourccName(std::uint32_t fourcc) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((fourcc >> shift) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

bool isEncodableRaw(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return true;
    default:
      return false;
  }
}

std::size_t RawLayout::frameBytes() const {
  const std::size_t rows = height;
  const std::size_t stride = bytesPerLine;
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
      return stride * rows + stride * half(height);
    case V4L2_PIX_FMT_YUV420:
      return stride * rows + 2 * std::size_t{half(bytesPerLine)} * half(height);
    default:  // packed: one plane
      return stride * rows;
  }
}

namespace {
// The fewest bytes a row of `fourcc` takes at `width`.
std::uint32_t rowBytes(std::uint32_t fourcc, std::uint32_t width) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
      return width * 2;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return width * 3;
    default:
      return width;
  }
}
}  // namespace

Result<RawLayout> rawLayoutOf(const v4l2_pix_format& granted) {
  const std::string name = fourccName(granted.pixelformat);
  if (!isEncodableRaw(granted.pixelformat))
    return Error("the driver grants " + name + ", which camstream cannot encode to JPEG (it encodes YUYV, UYVY, "
                 "NV12, YU12, RGB3 and BGR3)");
  if (granted.width == 0 || granted.height == 0 || granted.width > 65535 || granted.height > 65535)
    return Error("the driver grants " + name + " at " + std::to_string(granted.width) + "x" +
                 std::to_string(granted.height) + ", which cannot be encoded to JPEG");
  if (granted.pixelformat != V4L2_PIX_FMT_RGB24 && granted.pixelformat != V4L2_PIX_FMT_BGR24 &&
      granted.width % 2 != 0)
    return Error("the driver grants " + name + " of an odd width (" + std::to_string(granted.width) +
                 "), which is not a whole number of chroma samples");
  RawLayout layout{granted.pixelformat, granted.width, granted.height,
                   std::max(granted.bytesperline, rowBytes(granted.pixelformat, granted.width))};
  if (granted.sizeimage != 0 && granted.sizeimage < layout.frameBytes())
    return Error("the driver grants " + name + " with buffers of " + std::to_string(granted.sizeimage) +
                 " bytes, fewer than a picture of " + std::to_string(granted.width) + "x" +
                 std::to_string(granted.height) + " takes");
  return layout;
}

std::string captureStampText(const CaptureStamp& stamp) {
  return "camstream seq=" + std::to_string(stamp.sequence) + " mono_ns=" + std::to_string(stamp.monoNs);
}

// ---- the library ----------------------------------------------------------------------------------

class TurboJpeg {
 public:
  struct Unload {
    void operator()(void* library) const { ::dlclose(library); }
  };
  std::unique_ptr<void, Unload> library;
  decltype(&::tjInitCompress) initCompress = nullptr;
  decltype(&::tjDestroy) destroy = nullptr;
  decltype(&::tjCompressFromYUVPlanes) compressFromYuvPlanes = nullptr;
  decltype(&::tjCompress2) compress = nullptr;
  decltype(&::tjBufSize) bufferSize = nullptr;
  decltype(&::tjGetErrorStr2) errorText = nullptr;
};

Result<std::shared_ptr<const TurboJpeg>> loadTurboJpeg() {
  using shared_library::find;
  Result<void*> opened = shared_library::open(kLibrary);
  if (!opened) return opened.error();
  auto turbo = std::make_shared<TurboJpeg>();
  turbo->library.reset(opened.value());
  void* library = turbo->library.get();
  if (!find(library, "tjInitCompress", turbo->initCompress) || !find(library, "tjDestroy", turbo->destroy) ||
      !find(library, "tjCompressFromYUVPlanes", turbo->compressFromYuvPlanes) ||
      !find(library, "tjCompress2", turbo->compress) || !find(library, "tjBufSize", turbo->bufferSize) ||
      !find(library, "tjGetErrorStr2", turbo->errorText))
    return shared_library::lacking(kLibrary);
  return std::shared_ptr<const TurboJpeg>(std::move(turbo));
}

// ---- the encoder ----------------------------------------------------------------------------------

namespace {

int subsamplingOf(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_UYVY ? TJSAMP_422 : TJSAMP_420;
}

// Packed 4:2:2 into three planes: TurboJPEG takes planes only. `lumaFirst`: YUYV (Y0 Cb Y1 Cr),
// otherwise UYVY (Cb Y0 Cr Y1). One pass over the frame, four bytes at a time, which the
// compiler turns into vector shuffles.
void splitPacked422(const std::uint8_t* raw, std::size_t stride, std::uint32_t width, std::uint32_t height,
                    bool lumaFirst, std::uint8_t* luma, std::uint8_t* cb, std::uint8_t* cr) {
  const std::uint32_t pairs = width / 2;
  const int y0 = lumaFirst ? 0 : 1;
  const int c0 = lumaFirst ? 1 : 0;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* __restrict in = raw + row * stride;
    std::uint8_t* __restrict y = luma + std::size_t{row} * width;
    std::uint8_t* __restrict u = cb + std::size_t{row} * pairs;
    std::uint8_t* __restrict v = cr + std::size_t{row} * pairs;
    for (std::uint32_t x = 0; x < pairs; ++x) {
      y[2 * x] = in[4 * x + y0];
      y[2 * x + 1] = in[4 * x + y0 + 2];
      u[x] = in[4 * x + c0];
      v[x] = in[4 * x + c0 + 2];
    }
  }
}

// NV12's interleaved chroma (Cb Cr pairs) into two planes; the luma is used where it lies.
void splitChroma(const std::uint8_t* raw, std::size_t stride, std::uint32_t pairs, std::uint32_t rows,
                 std::uint8_t* cb, std::uint8_t* cr) {
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint8_t* __restrict in = raw + row * stride;
    std::uint8_t* __restrict u = cb + std::size_t{row} * pairs;
    std::uint8_t* __restrict v = cr + std::size_t{row} * pairs;
    for (std::uint32_t x = 0; x < pairs; ++x) {
      u[x] = in[2 * x];
      v[x] = in[2 * x + 1];
    }
  }
}

std::size_t scratchBytes(const RawLayout& layout) {
  const std::size_t chroma = std::size_t{half(layout.width)} * layout.height;  // 4:2:2: half a row each
  switch (layout.fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
      return std::size_t{layout.width} * layout.height + 2 * chroma;
    case V4L2_PIX_FMT_NV12:
      return 2 * std::size_t{half(layout.width)} * half(layout.height);
    default:
      return 0;
  }
}

}  // namespace

Result<std::unique_ptr<JpegEncoder>> JpegEncoder::create(std::shared_ptr<const TurboJpeg> library, RawLayout layout,
                                                         int quality) {
  if (!library) return Error("cannot start a JPEG encoder: TurboJPEG is not loaded");
  void* handle = library->initCompress();
  if (handle == nullptr) return Error(std::string("cannot start a JPEG encoder: ") + library->errorText(nullptr));
  try {
    return std::unique_ptr<JpegEncoder>(new JpegEncoder(std::move(library), layout, quality, handle));
  } catch (const std::bad_alloc&) {
    return Error::withErrno("cannot start a JPEG encoder: out of memory", ENOMEM);
  }
}

JpegEncoder::JpegEncoder(std::shared_ptr<const TurboJpeg> library, RawLayout layout, int quality, void* handle)
    : library_(std::move(library)), layout_(layout), quality_(quality), handle_(handle) {
  // If the constructor throws, the handle must not leak.
  struct Guard {
    JpegEncoder* self;
    bool done = false;
    ~Guard() {
      if (!done) self->library_->destroy(self->handle_);
    }
  } guard{this};
  scratch_.resize(scratchBytes(layout_));
  // The worst case of the picture: a frame never makes TurboJPEG grow its buffer.
  output_.resize(library_->bufferSize(static_cast<int>(layout_.width), static_cast<int>(layout_.height),
                                      subsamplingOf(layout_.fourcc)));
  guard.done = true;
}

JpegEncoder::~JpegEncoder() { library_->destroy(handle_); }

Result<std::span<const std::uint8_t>> JpegEncoder::encode(std::span<const std::uint8_t> raw) {
  if (raw.size() < layout_.frameBytes())
    return Error("a frame of " + std::to_string(raw.size()) + " bytes is short of the " +
                 std::to_string(layout_.frameBytes()) + " its picture takes");
  Status done;
  switch (layout_.fourcc) {
    case V4L2_PIX_FMT_RGB24:
      done = encodeRgb(raw.data(), TJPF_RGB);
      break;
    case V4L2_PIX_FMT_BGR24:
      done = encodeRgb(raw.data(), TJPF_BGR);
      break;
    default:
      done = encodePacked(raw);
  }
  if (!done) return done.error();
  return std::span<const std::uint8_t>(output_.data(), size_);
}

Status JpegEncoder::encodePacked(std::span<const std::uint8_t> raw) {
  const std::uint32_t width = layout_.width;
  const std::uint32_t height = layout_.height;
  const std::size_t stride = layout_.bytesPerLine;
  const std::uint8_t* planes[3] = {};
  int strides[3] = {};
  switch (layout_.fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
      std::uint8_t* luma = scratch_.data();
      std::uint8_t* cb = luma + std::size_t{width} * height;
      std::uint8_t* cr = cb + std::size_t{half(width)} * height;
      splitPacked422(raw.data(), stride, width, height, layout_.fourcc == V4L2_PIX_FMT_YUYV, luma, cb, cr);
      planes[0] = luma, planes[1] = cb, planes[2] = cr;
      strides[0] = static_cast<int>(width), strides[1] = strides[2] = static_cast<int>(half(width));
      break;
    }
    case V4L2_PIX_FMT_NV12: {
      std::uint8_t* cb = scratch_.data();
      std::uint8_t* cr = cb + std::size_t{half(width)} * half(height);
      splitChroma(raw.data() + stride * height, stride, half(width), half(height), cb, cr);
      planes[0] = raw.data(), planes[1] = cb, planes[2] = cr;
      strides[0] = static_cast<int>(stride), strides[1] = strides[2] = static_cast<int>(half(width));
      break;
    }
    case V4L2_PIX_FMT_YUV420: {
      // Three planes one after the other, the chroma rows half the luma's bytesperline apart.
      const std::size_t chromaStride = half(static_cast<std::uint32_t>(stride));
      planes[0] = raw.data();
      planes[1] = raw.data() + stride * height;
      planes[2] = planes[1] + chromaStride * half(height);
      strides[0] = static_cast<int>(stride), strides[1] = strides[2] = static_cast<int>(chromaStride);
      break;
    }
    default:
      return Error("cannot encode " + fourccName(layout_.fourcc));
  }
  return encodePlanes(planes, strides, subsamplingOf(layout_.fourcc));
}

Status JpegEncoder::encodePlanes(const std::uint8_t* const planes[3], const int strides[3], int subsampling) {
  unsigned char* out = output_.data();
  unsigned long size = output_.size();
  const unsigned char* sources[3] = {planes[0], planes[1], planes[2]};
  if (library_->compressFromYuvPlanes(handle_, sources, static_cast<int>(layout_.width), strides,
                                      static_cast<int>(layout_.height), subsampling, &out, &size, quality_,
                                      TJFLAG_NOREALLOC) != 0)
    return Error(std::string("TurboJPEG: ") + library_->errorText(handle_));
  size_ = size;
  return Status::success();
}

Status JpegEncoder::encodeRgb(const std::uint8_t* pixels, int pixelFormat) {
  unsigned char* out = output_.data();
  unsigned long size = output_.size();
  if (library_->compress(handle_, pixels, static_cast<int>(layout_.width), static_cast<int>(layout_.bytesPerLine),
                         static_cast<int>(layout_.height), pixelFormat, &out, &size, TJSAMP_420, quality_,
                         TJFLAG_NOREALLOC) != 0)
    return Error(std::string("TurboJPEG: ") + library_->errorText(handle_));
  size_ = size;
  return Status::success();
}

}  // namespace camstream
