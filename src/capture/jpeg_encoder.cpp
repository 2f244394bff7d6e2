// Raw pictures to JPEG; see jpeg_encoder.hpp. The layouts are those of the V4L2 documentation
// (Documentation/userspace-api/media/v4l/pixfmt-packed-yuv.rst, pixfmt-yuv-planar.rst,
// pixfmt-rgb.rst): single-plane buffers, rows bytesperline apart.
#include "capture/jpeg_encoder.hpp"

#include <dlfcn.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include "base/shared_library.hpp"

namespace camstream {

namespace {

// Turns raw V4L2 pictures into JPEGs with a TurboJPEG library loaded at run time. rawLayoutOf()
// first checks what the driver granted and yields the RawLayout that the sizes and copies below
// depend on. stage() then strips row padding and splits interleaved samples into tight planes, or
// tight pixel rows for RGB, and encodeStaged() compresses those into the encoder's own buffer and
// returns a view of it. Staging is static and touches no TurboJPEG handle, so it can run on
// another thread than the compression. Encoders share the library, which stays open until its last
// owner is gone.
struct Name {
  std::string_view text;
  std::uint32_t fourcc;
};

// YU12 and I420 are two names for one code, so a lookup accepts both, while fourccName() spells
// that code YU12. MJPG can be looked up here but is not a raw format for isEncodableRaw().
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

// The match is exact, case included; an unknown name gives nullopt.
std::optional<std::uint32_t> fourccOfName(std::string_view name) {
  for (const Name& known : kNames) {
    if (known.text == name) return known.fourcc;
  }
  return std::nullopt;
}

// The first character is in the lowest byte: 0x56595559 reads 59 55 59 56 from the bottom up,
// "YUYV". Unprintable bytes become '?', so the result is four printable characters whatever a
// driver reports.
std::string fourccName(std::uint32_t fourcc) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((fourcc >> shift) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

// A format added here also needs its case in frameBytes(), rowBytes(), stage() and encodeStaged():
// their defaults assume one plane, one byte a pixel, nothing to copy and planar input.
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

// Counts the driver's row padding, unlike stagedBytes(). For NV12 at 640x480 with rows 704 bytes
// apart: 704 * 480 + 704 * 240 = 506,880 bytes. The sums are done in size_t.
std::size_t RawLayout::frameBytes() const {
  const std::size_t rows = height;
  const std::size_t stride = bytesPerLine;
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
      return stride * rows + stride * half(height);
    case V4L2_PIX_FMT_YUV420:
      // Each chroma plane has half the luma's stride, so two of them take what NV12's single
      // interleaved plane does when the stride is even.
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
      // For the planar formats bytesperline describes the luma plane, at one byte a pixel.
      return width;
  }
}
}  // namespace

Result<RawLayout> rawLayoutOf(const v4l2_pix_format& granted) {
  const std::string name = fourccName(granted.pixelformat);
  if (!isEncodableRaw(granted.pixelformat))
    return Error("the driver grants " + name + ", which camstream cannot encode to JPEG (it encodes YUYV, UYVY, "
                 "NV12, YU12, RGB3 and BGR3)");
  // A JPEG header stores each side in 16 bits, hence 65535. The bound also keeps width * 3 well
  // within 32 bits in rowBytes() and encodeRgb().
  if (granted.width == 0 || granted.height == 0 || granted.width > 65535 || granted.height > 65535)
    return Error("the driver grants " + name + " at " + std::to_string(granted.width) + "x" +
                 std::to_string(granted.height) + ", which cannot be encoded to JPEG");
  // The row splitters work on width / 2 pairs: a width of 641 would give 320 pairs and leave the
  // last column out. An odd height is fine, since half() rounds the chroma rows up.
  if (granted.pixelformat != V4L2_PIX_FMT_RGB24 && granted.pixelformat != V4L2_PIX_FMT_BGR24 &&
      granted.width % 2 != 0)
    return Error("the driver grants " + name + " of an odd width (" + std::to_string(granted.width) +
                 "), which is not a whole number of chroma samples");
  // A bytesperline of 0, or one too small for the width, is raised to the least a row can take:
  // YUYV at 640 pixels gets 1280. Rows read by this stride therefore do not overlap.
  RawLayout layout{granted.pixelformat, granted.width, granted.height,
                   std::max(granted.bytesperline, rowBytes(granted.pixelformat, granted.width))};
  // A sizeimage of 0 says nothing about the buffers, so it is let through; the size of each frame
  // is still compared with frameBytes() before it is staged.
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
  // decltype takes the signatures from turbojpeg.h without evaluating the names, so these pointers
  // need no link against the library.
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
  // Owned before the symbols are looked up, so the return for a missing one closes the library
  // again.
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

// RGB and BGR fall under 4:2:0 as well. This must agree with the subsampling encodeRgb() passes,
// because the constructor sizes the output buffer by it.
int subsamplingOf(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_UYVY ? TJSAMP_422 : TJSAMP_420;
}

// Splitting interleaved samples, 16 output bytes at a time with SSE2 (every x86-64 has it): a
// 1080p YUYV frame in a small part of its encode, where byte by byte took two fifths of it.
#if defined(__SSE2__)
// The even bytes of 32 into 16, and the odd ones into another 16.
inline void splitEvenOdd(const std::uint8_t* in, std::uint8_t* even, std::uint8_t* odd) {
  // Each 16-bit lane holds an even byte low and the odd byte after it high: bytes 0x10 0x20 load
  // as 0x2010. The mask leaves 0x10 and the shift 0x20. Both are at most 255, so the saturating
  // pack changes no value.
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(even), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(odd), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
}
#endif

// One row of packed 4:2:2 (`pairs` pixel pairs) into its three planes. `lumaFirst`: YUYV (Y0 Cb
// Y1 Cr), otherwise UYVY (Cb Y0 Cr Y1).
void splitPacked422Row(const std::uint8_t* in, std::uint32_t pairs, bool lumaFirst, std::uint8_t* y, std::uint8_t* u,
                       std::uint8_t* v) {
  // Counts the pairs done and carries over from the vector loop to the bytewise one. A row of 1000
  // pixels has 500 pairs: 31 rounds of 16 do 496, and the loop at the end does the last 4.
  std::uint32_t x = 0;
#if defined(__SSE2__)
  alignas(16) std::uint8_t chroma[32];
  for (; x + 16 <= pairs; x += 16) {  // 64 bytes: 32 luma, 16 Cb, 16 Cr
    // YUYV has its luma in the even bytes and UYVY in the odd ones, so swapping the two targets
    // serves both orders with one split.
    std::uint8_t* first = lumaFirst ? y + 2 * x : chroma;
    std::uint8_t* second = lumaFirst ? chroma : y + 2 * x;
    splitEvenOdd(in + 4 * x, first, second);
    splitEvenOdd(in + 4 * x + 32, first + 16, second + 16);
    // What the first split left in `chroma` alternates Cb and Cr, in that order for both formats,
    // so a second split separates them.
    splitEvenOdd(chroma, u + x, v + x);
  }
#endif
  // Offsets within a group of four bytes: YUYV has luma at 0 and 2, Cb at 1 and Cr at 3; UYVY has
  // luma at 1 and 3, Cb at 0 and Cr at 2.
  const int y0 = lumaFirst ? 0 : 1;
  const int c0 = lumaFirst ? 1 : 0;
  for (; x < pairs; ++x) {
    y[2 * x] = in[4 * x + y0];
    y[2 * x + 1] = in[4 * x + y0 + 2];
    u[x] = in[4 * x + c0];
    v[x] = in[4 * x + c0 + 2];
  }
}

// One row of interleaved chroma (Cb Cr pairs, NV12's) into two planes.
void splitChromaRow(const std::uint8_t* in, std::uint32_t pairs, std::uint8_t* u, std::uint8_t* v) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  for (; x + 16 <= pairs; x += 16) splitEvenOdd(in + 2 * x, u + x, v + x);
#endif
  // Does the up to 15 pairs left over, or the whole row where there is no SSE2.
  for (; x < pairs; ++x) {
    u[x] = in[2 * x];
    v[x] = in[2 * x + 1];
  }
}

// The staged planes: luma `width` wide, chroma half that, rows packed tightly.
struct StagedPlanes {
  std::size_t lumaBytes;
  std::size_t chromaBytes;
  int chromaWidth;
};

StagedPlanes stagedPlanes(const RawLayout& layout) {
  // Packed 4:2:2 has chroma on every row, the others on every second one. At 1920x1080 a chroma
  // plane is 960 * 1080 = 1,036,800 bytes for YUYV and 960 * 540 = 518,400 for NV12.
  const bool full = layout.fourcc == V4L2_PIX_FMT_YUYV || layout.fourcc == V4L2_PIX_FMT_UYVY;
  const std::uint32_t chromaRows = full ? layout.height : half(layout.height);
  return {std::size_t{layout.width} * layout.height, std::size_t{half(layout.width)} * chromaRows,
          static_cast<int>(half(layout.width))};
}

}  // namespace

Result<std::unique_ptr<JpegEncoder>> JpegEncoder::create(std::shared_ptr<const TurboJpeg> library, RawLayout layout,
                                                         int quality) {
  if (!library) return Error("cannot start a JPEG encoder: TurboJPEG is not loaded");
  void* handle = library->initCompress();
  // There is no handle to ask yet, so the library is asked for its error text with null.
  if (handle == nullptr) return Error(std::string("cannot start a JPEG encoder: ") + library->errorText(nullptr));
  try {
    return std::unique_ptr<JpegEncoder>(new JpegEncoder(std::move(library), layout, quality, handle));
  } catch (const std::bad_alloc&) {
    // Running out of memory for the buffers is reported like the other failures, so callers have a
    // single Result to look at.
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
      // ~JpegEncoder() does not run for an object whose constructor threw. The guard, being a
      // local, is unwound before the members, so library_ can still be called here.
      if (!done) self->library_->destroy(self->handle_);
    }
  } guard{this};
  // Used by encode() alone; encodeStaged() reads whatever buffer its caller staged into.
  scratch_.resize(stagedBytes(layout_));
  // The worst case of the picture: a frame never makes TurboJPEG grow its buffer.
  output_.resize(library_->bufferSize(static_cast<int>(layout_.width), static_cast<int>(layout_.height),
                                      subsamplingOf(layout_.fourcc)));
  // Has to stay after the last step that can throw.
  guard.done = true;
}

// The body runs before the members are destroyed, so the library is still open here even when this
// encoder is its last owner.
JpegEncoder::~JpegEncoder() { library_->destroy(handle_); }

// What stage() writes, and so the least its target must hold. At 640x480 that is 921,600 bytes for
// RGB, 614,400 for YUYV and 460,800 for NV12, whatever the driver's stride.
std::size_t JpegEncoder::stagedBytes(const RawLayout& layout) {
  if (layout.fourcc == V4L2_PIX_FMT_RGB24 || layout.fourcc == V4L2_PIX_FMT_BGR24)
    return std::size_t{layout.width} * 3 * layout.height;
  const StagedPlanes planes = stagedPlanes(layout);
  return planes.lumaBytes + 2 * planes.chromaBytes;
}

// Checks no sizes itself: `raw` must hold at least frameBytes() and `staged` at least
// stagedBytes(). EncoderPool::take() and encode() see to both before they call it.
void JpegEncoder::stage(const RawLayout& layout, std::span<const std::uint8_t> raw, std::uint8_t* staged) {
  const std::uint32_t width = layout.width;
  const std::uint32_t height = layout.height;
  const std::size_t stride = layout.bytesPerLine;
  const std::uint8_t* in = raw.data();
  if (layout.fourcc == V4L2_PIX_FMT_RGB24 || layout.fourcc == V4L2_PIX_FMT_BGR24) {
    for (std::uint32_t row = 0; row < height; ++row)
      std::memcpy(staged + std::size_t{row} * width * 3, in + row * stride, std::size_t{width} * 3);
    return;
  }
  const StagedPlanes planes = stagedPlanes(layout);
  std::uint8_t* luma = staged;
  std::uint8_t* cb = luma + planes.lumaBytes;
  std::uint8_t* cr = cb + planes.chromaBytes;
  const auto chromaWidth = static_cast<std::size_t>(planes.chromaWidth);
  switch (layout.fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
      for (std::uint32_t row = 0; row < height; ++row)
        splitPacked422Row(in + row * stride, width / 2, layout.fourcc == V4L2_PIX_FMT_YUYV,
                          luma + std::size_t{row} * width, cb + row * chromaWidth, cr + row * chromaWidth);
      return;
    case V4L2_PIX_FMT_NV12:
      for (std::uint32_t row = 0; row < height; ++row) std::memcpy(luma + std::size_t{row} * width, in + row * stride, width);
      // The chroma rows follow `height` full luma rows at the same stride, each with width / 2
      // pairs of Cb and Cr.
      for (std::uint32_t row = 0; row < half(height); ++row)
        splitChromaRow(in + (height + row) * stride, width / 2, cb + row * chromaWidth, cr + row * chromaWidth);
      return;
    case V4L2_PIX_FMT_YUV420: {
      // Three planes one after the other, the chroma rows half the luma's bytesperline apart.
      const std::size_t chromaStride = half(static_cast<std::uint32_t>(stride));
      // With rows 704 bytes apart and a height of 480, Cb starts at 337,920; its 240 rows of 352
      // bytes put Cr at 422,400.
      const std::uint8_t* inCb = in + stride * height;
      const std::uint8_t* inCr = inCb + chromaStride * half(height);
      for (std::uint32_t row = 0; row < height; ++row) std::memcpy(luma + std::size_t{row} * width, in + row * stride, width);
      for (std::uint32_t row = 0; row < half(height); ++row) {
        std::memcpy(cb + row * chromaWidth, inCb + row * chromaStride, chromaWidth);
        std::memcpy(cr + row * chromaWidth, inCr + row * chromaStride, chromaWidth);
      }
      return;
    }
    default:
      // A layout that came from rawLayoutOf() does not get here.
      return;
  }
}

// For callers with a picture still in the driver's layout; the pool stages on the loop and calls
// encodeStaged() directly.
Result<std::span<const std::uint8_t>> JpegEncoder::encode(std::span<const std::uint8_t> raw) {
  if (raw.size() < layout_.frameBytes())
    return Error("a frame of " + std::to_string(raw.size()) + " bytes is short of the " +
                 std::to_string(layout_.frameBytes()) + " its picture takes");
  stage(layout_, raw, scratch_.data());
  return encodeStaged(scratch_.data());
}

// The span returned points into output_ and holds until this encoder's next encode, so a caller
// that keeps the JPEG longer must copy it.
Result<std::span<const std::uint8_t>> JpegEncoder::encodeStaged(const std::uint8_t* staged) {
  Status done;
  switch (layout_.fourcc) {
    case V4L2_PIX_FMT_RGB24:
      done = encodeRgb(staged, TJPF_RGB);
      break;
    case V4L2_PIX_FMT_BGR24:
      done = encodeRgb(staged, TJPF_BGR);
      break;
    default:
      done = encodePlanes(staged);
  }
  if (!done) return done.error();
  return std::span<const std::uint8_t>(output_.data(), size_);
}

Status JpegEncoder::encodePlanes(const std::uint8_t* staged) {
  const StagedPlanes layout = stagedPlanes(layout_);
  // The order and offsets must match where stage() puts its planes: luma, Cb, Cr, with no gaps.
  const unsigned char* planes[3] = {staged, staged + layout.lumaBytes, staged + layout.lumaBytes + layout.chromaBytes};
  const int strides[3] = {static_cast<int>(layout_.width), layout.chromaWidth, layout.chromaWidth};
  unsigned char* out = output_.data();
  // Goes in as the buffer's capacity and comes back as the JPEG's length. TJFLAG_NOREALLOC matters
  // because `out` points into a vector, which TurboJPEG must not reallocate.
  unsigned long size = output_.size();
  if (library_->compressFromYuvPlanes(handle_, planes, static_cast<int>(layout_.width), strides,
                                      static_cast<int>(layout_.height), subsamplingOf(layout_.fourcc), &out, &size,
                                      quality_, TJFLAG_NOREALLOC) != 0)
    return Error(std::string("TurboJPEG: ") + library_->errorText(handle_));
  // The length is kept apart and output_ is not shrunk to it, so the next frame finds the full
  // worst-case room again.
  size_ = size;
  return Status::success();
}

Status JpegEncoder::encodeRgb(const std::uint8_t* pixels, int pixelFormat) {
  unsigned char* out = output_.data();
  unsigned long size = output_.size();
  // The pitch is width * 3, not the driver's stride, because stage() has already taken the padding
  // out.
  if (library_->compress(handle_, pixels, static_cast<int>(layout_.width), static_cast<int>(layout_.width * 3),
                         static_cast<int>(layout_.height), pixelFormat, &out, &size, TJSAMP_420, quality_,
                         TJFLAG_NOREALLOC) != 0)
    return Error(std::string("TurboJPEG: ") + library_->errorText(handle_));
  size_ = size;
  return Status::success();
}

}  // namespace camstream
