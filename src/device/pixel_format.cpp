// Pixel formats as people read them: the name table that turns "mjpeg" into
// a FourCC, and the descriptions behind the "Current format" log line.
#include "device/pixel_format.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace camstream {
namespace {

using Entry = std::pair<std::uint32_t, std::string_view>;

template <std::size_t N>
std::string_view lookup(const std::array<Entry, N>& table, std::uint32_t code) {
  auto found = std::find_if(table.begin(), table.end(), [code](const Entry& e) { return e.first == code; });
  return found == table.end() ? std::string_view{} : found->second;
}

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 7> kNames{{
    {"jpeg", V4L2_PIX_FMT_JPEG},
    {"mpeg", V4L2_PIX_FMT_MPEG},
    {"mjpeg", V4L2_PIX_FMT_MJPEG},
    {"h264", V4L2_PIX_FMT_H264},
    {"h.264", V4L2_PIX_FMT_H264},
    {"yuyv", V4L2_PIX_FMT_YUYV},
    {"rgb", V4L2_PIX_FMT_RGB24},
}};

constexpr std::array<Entry, 8> kDescriptions{{
    {V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8"},
    {V4L2_PIX_FMT_GREY, "8-bit Greyscale"},
    {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2"},
    {V4L2_PIX_FMT_MJPEG, "Motion-JPEG"},
    {V4L2_PIX_FMT_JPEG, "JFIF JPEG"},
    {V4L2_PIX_FMT_MPEG, "MPEG-1/2/4"},
    {V4L2_PIX_FMT_H264, "H.264"},
    {V4L2_PIX_FMT_MPEG4, "MPEG-4 Part 2 ES"},
}};

// The wording of the log line people already read; "botton" included.
constexpr std::array<Entry, 10> kFields{{
    {V4L2_FIELD_ANY, "any"},
    {V4L2_FIELD_NONE, "none"},
    {V4L2_FIELD_TOP, "top"},
    {V4L2_FIELD_BOTTOM, "bottom"},
    {V4L2_FIELD_INTERLACED, "interlaced"},
    {V4L2_FIELD_SEQ_TB, "sequential top-bottom"},
    {V4L2_FIELD_SEQ_BT, "Sequential botton-top"},
    {V4L2_FIELD_ALTERNATE, "alternating"},
    {V4L2_FIELD_INTERLACED_TB, "interlaced top-bottom"},
    {V4L2_FIELD_INTERLACED_BT, "interlaced bottom-top"},
}};

constexpr std::array<Entry, 9> kColorspaces{{
    {V4L2_COLORSPACE_DEFAULT, "Default"},
    {V4L2_COLORSPACE_REC709, "Rec. 709"},
    {V4L2_COLORSPACE_470_SYSTEM_BG, "470 System BG"},
    {V4L2_COLORSPACE_JPEG, "JPEG"},
    {V4L2_COLORSPACE_SRGB, "sRGB"},
    {V4L2_COLORSPACE_OPRGB, "opRGB"},
    {V4L2_COLORSPACE_BT2020, "BT.2020"},
    {V4L2_COLORSPACE_RAW, "Raw"},
    {V4L2_COLORSPACE_DCI_P3, "DCI-P3"},
}};

// ycbcr_enc shares its storage with hsv_enc, so the HSV codes live here too.
constexpr std::array<Entry, 9> kYCbCrEncodings{{
    {V4L2_YCBCR_ENC_DEFAULT, "Default"},
    {V4L2_YCBCR_ENC_601, "ITU-R 601"},
    {V4L2_YCBCR_ENC_709, "Rec. 709"},
    {V4L2_YCBCR_ENC_XV601, "xvYCC 601"},
    {V4L2_YCBCR_ENC_XV709, "xvYCC 709"},
    {V4L2_YCBCR_ENC_BT2020, "BT.2020"},
    {V4L2_YCBCR_ENC_BT2020_CONST_LUM, "BT.2020 constant luminance"},
    {V4L2_HSV_ENC_180, "HSV 0-179"},
    {V4L2_HSV_ENC_256, "HSV 0-255"},
}};

constexpr std::array<Entry, 3> kQuantizations{{
    {V4L2_QUANTIZATION_DEFAULT, "Default"},
    {V4L2_QUANTIZATION_FULL_RANGE, "Full range"},
    {V4L2_QUANTIZATION_LIM_RANGE, "Limited range"},
}};

constexpr std::array<Entry, 8> kXferFuncs{{
    {V4L2_XFER_FUNC_DEFAULT, "Default"},
    {V4L2_XFER_FUNC_709, "Rec. 709"},
    {V4L2_XFER_FUNC_SRGB, "sRGB"},
    {V4L2_XFER_FUNC_OPRGB, "opRGB"},
    {V4L2_XFER_FUNC_SMPTE240M, "SMPTE 240M"},
    {V4L2_XFER_FUNC_NONE, "None"},
    {V4L2_XFER_FUNC_DCI_P3, "DCI-P3"},
    {V4L2_XFER_FUNC_SMPTE2084, "SMPTE 2084"},
}};

std::string toLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

std::uint32_t getFormatType(std::string_view name) {
  const std::string lower = toLower(name);
  for (const auto& [known, fourcc] : kNames) {
    if (known == lower) return fourcc;
  }
  return V4L2_PIX_FMT_MPEG;
}

std::string_view pixelFormatDescription(std::uint32_t fourcc) { return lookup(kDescriptions, fourcc); }
std::string_view fieldName(std::uint32_t field) { return lookup(kFields, field); }
std::string_view colorspaceName(std::uint32_t colorspace) { return lookup(kColorspaces, colorspace); }
std::string_view ycbcrEncodingName(std::uint32_t encoding) { return lookup(kYCbCrEncodings, encoding); }
std::string_view quantizationName(std::uint32_t quantization) { return lookup(kQuantizations, quantization); }
std::string_view xferFuncName(std::uint32_t xferFunc) { return lookup(kXferFuncs, xferFunc); }

std::string renderPixFormat(const v4l2_pix_format& format) {
  std::string text;
  text.append(pixelFormatDescription(format.pixelformat));
  text += " [" + std::to_string(format.width) + "x" + std::to_string(format.height) + "]";
  text.append("; field=").append(fieldName(format.field));
  text += "; bytes per line=" + std::to_string(format.bytesperline);
  text += "; size image=" + std::to_string(format.sizeimage);
  text.append("; colorspace=").append(colorspaceName(format.colorspace));
  text.append("; YCbCr=").append(ycbcrEncodingName(format.ycbcr_enc));
  text.append("; Quant=").append(quantizationName(format.quantization));
  text.append("; XferFunc=").append(xferFuncName(format.xfer_func));
  return text;
}

}  // namespace camstream
