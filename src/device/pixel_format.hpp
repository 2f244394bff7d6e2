// Pixel-format names, descriptions and the one-line rendering of a format.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace camstream {

// The FourCC for a pixel-format name, whatever its case; unknown names give MPEG.
std::uint32_t getFormatType(std::string_view name);

// The texts of the rendering; each is empty for a code the table lacks.
std::string_view pixelFormatDescription(std::uint32_t fourcc);
std::string_view fieldName(std::uint32_t field);
std::string_view colorspaceName(std::uint32_t colorspace);
std::string_view ycbcrEncodingName(std::uint32_t encoding);
std::string_view quantizationName(std::uint32_t quantization);
std::string_view xferFuncName(std::uint32_t xferFunc);

// "Motion-JPEG [1920x1080]; field=any; bytes per line=0; ..." for the log.
std::string renderPixFormat(const v4l2_pix_format& format);

}  // namespace camstream
