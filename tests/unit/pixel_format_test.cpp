/*
 * Checks the mapping from format names to V4L2 pixel codes and the one-line text rendered for a
 * v4l2_pix_format. The name tests go through getFormatType, the rendering tests fill a format and
 * compare the whole string, and the last test calls each text lookup directly with known and
 * unknown codes. Unknown names fall back to MPEG, while unknown codes give empty text. The tests
 * share only the fourcc helper and no state, so their order does not matter.
 */
#include "device/pixel_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace camstream {
namespace {

// Packs four characters with the first in the lowest byte, as V4L2 codes are laid out: "YUYV"
// gives 0x56595559. The array reference of size 5 admits only four-character literals plus their
// terminator, so a shorter code must be padded with spaces. Characters must be ASCII, since a
// negative char would spread its sign bits over the higher bytes.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return static_cast<std::uint32_t>(code[0]) | static_cast<std::uint32_t>(code[1]) << 8 |
         static_cast<std::uint32_t>(code[2]) << 16 | static_cast<std::uint32_t>(code[3]) << 24;
}

TEST(PixelFormat, NameTableIgnoresCaseAndFallsBackToMPEG) {
  struct Case {
    std::string_view name;
    std::uint32_t expected;
  };
  // Apart from case, a name has to match in full: "mjpeg " with a trailing space and the code-like
  // "mjpg" both land on the MPEG fallback, just as "png" and the empty name do.
  const Case cases[] = {
      {"mjpeg", fourcc("MJPG")},  {"MJPEG", fourcc("MJPG")}, {"MjPeG", fourcc("MJPG")},
      {"jpeg", fourcc("JPEG")},   {"mpeg", fourcc("MPEG")},  {"h264", fourcc("H264")},
      {"h.264", fourcc("H264")},  {"H.264", fourcc("H264")}, {"yuyv", fourcc("YUYV")},
      {"RGB", fourcc("RGB3")},    {"png", fourcc("MPEG")},   {"", fourcc("MPEG")},
      {"mjpeg ", fourcc("MPEG")}, {"mjpg", fourcc("MPEG")},
  };
  // The quotes in the failure message make an empty name or a trailing space visible.
  for (const Case& c : cases) EXPECT_EQ(getFormatType(c.name), c.expected) << '"' << c.name << '"';
}

TEST(PixelFormat, RendersThisServiceSettingsExactly) {
  // Zero-initialising matters here: the fields left unset are code 0, which renders as "any" for
  // the field order and "Default" for the four colour settings.
  v4l2_pix_format format{};
  format.width = 1920;
  format.height = 1080;
  format.pixelformat = getFormatType("mjpeg");
  EXPECT_EQ(renderPixFormat(format),
            "Motion-JPEG [1920x1080]; field=any; bytes per line=0; size image=0; colorspace=Default; "
            "YCbCr=Default; Quant=Default; XferFunc=Default");
}

TEST(PixelFormat, RendersEveryFieldFromItsOwnTable) {
  v4l2_pix_format format{};
  format.width = 640;
  format.height = 480;
  format.pixelformat = fourcc("YUYV");
  // The five looked-up settings from here on use different codes (6, 8, 1, 2 and 7), so a value
  // passed to the wrong table would change the text.
  format.field = V4L2_FIELD_SEQ_BT;
  format.bytesperline = 1280;
  // The largest 32-bit value; printed as a signed number it would come out as -1.
  format.sizeimage = 4294967295u;
  format.colorspace = V4L2_COLORSPACE_SRGB;
  format.ycbcr_enc = V4L2_YCBCR_ENC_601;
  format.quantization = V4L2_QUANTIZATION_LIM_RANGE;
  format.xfer_func = V4L2_XFER_FUNC_SMPTE2084;
  EXPECT_EQ(renderPixFormat(format),
            "YUYV 4:2:2 [640x480]; field=Sequential botton-top; bytes per line=1280; size image=4294967295; "
            "colorspace=sRGB; YCbCr=ITU-R 601; Quant=Limited range; XferFunc=SMPTE 2084");
}

// A missing code must not drop its label or fail the call: each label and separator stays, with
// nothing after the equals sign. The missing description leaves the line starting with a space.
TEST(PixelFormat, RendersCodesItsTablesLackAsEmptyText) {
  v4l2_pix_format format{};
  format.width = 1;
  format.height = 2;
  format.pixelformat = fourcc("PNG ");
  // One past the last known field order, 9.
  format.field = 10;
  format.colorspace = V4L2_COLORSPACE_SMPTE170M;
  // A gap inside the table, between the known codes 4 and 6, whereas the 3 and 8 below lie just
  // past the end of theirs.
  format.ycbcr_enc = 5;
  format.quantization = 3;
  format.xfer_func = 8;
  EXPECT_EQ(renderPixFormat(format),
            " [1x2]; field=; bytes per line=0; size image=0; colorspace=; YCbCr=; Quant=; XferFunc=");
}

// Every row of every table, and the codes next to them that are not there.
TEST(PixelFormat, TablesHoldExactlyTheirTexts) {
  using Lookup = std::string_view (*)(std::uint32_t);
  // All six lookups share one signature, so a single table of rows can drive them through a
  // function pointer.
  struct Case {
    const char* table;
    Lookup lookup;
    std::uint32_t code;
    std::string_view text;
  };
  // Codes without a text are listed as well, so adding an entry to a lookup for one of them means
  // changing its row here. The YCbCr codes come in two runs, 0 to 7 and 128 to 129, and the rows
  // for 8 and 130 check where each run stops.
  const Case cases[] = {
      {"description", pixelFormatDescription, fourcc("RGB3"), "24-bit RGB 8-8-8"},
      {"description", pixelFormatDescription, fourcc("GREY"), "8-bit Greyscale"},
      {"description", pixelFormatDescription, fourcc("YUYV"), "YUYV 4:2:2"},
      {"description", pixelFormatDescription, fourcc("MJPG"), "Motion-JPEG"},
      {"description", pixelFormatDescription, fourcc("JPEG"), "JFIF JPEG"},
      {"description", pixelFormatDescription, fourcc("MPEG"), "MPEG-1/2/4"},
      {"description", pixelFormatDescription, fourcc("H264"), "H.264"},
      {"description", pixelFormatDescription, fourcc("MPG4"), "MPEG-4 Part 2 ES"},
      {"description", pixelFormatDescription, fourcc("NV12"), ""},
      {"description", pixelFormatDescription, 0, ""},

      {"field", fieldName, 0, "any"},
      {"field", fieldName, 1, "none"},
      {"field", fieldName, 2, "top"},
      {"field", fieldName, 3, "bottom"},
      {"field", fieldName, 4, "interlaced"},
      {"field", fieldName, 5, "sequential top-bottom"},
      {"field", fieldName, 6, "Sequential botton-top"},
      {"field", fieldName, 7, "alternating"},
      {"field", fieldName, 8, "interlaced top-bottom"},
      {"field", fieldName, 9, "interlaced bottom-top"},
      {"field", fieldName, 10, ""},

      {"colorspace", colorspaceName, 0, "Default"},
      {"colorspace", colorspaceName, 1, ""},
      {"colorspace", colorspaceName, 2, ""},
      {"colorspace", colorspaceName, 3, "Rec. 709"},
      {"colorspace", colorspaceName, 4, ""},
      {"colorspace", colorspaceName, 5, ""},
      {"colorspace", colorspaceName, 6, "470 System BG"},
      {"colorspace", colorspaceName, 7, "JPEG"},
      {"colorspace", colorspaceName, 8, "sRGB"},
      {"colorspace", colorspaceName, 9, "opRGB"},
      {"colorspace", colorspaceName, 10, "BT.2020"},
      {"colorspace", colorspaceName, 11, "Raw"},
      {"colorspace", colorspaceName, 12, "DCI-P3"},
      {"colorspace", colorspaceName, 13, ""},

      {"YCbCr", ycbcrEncodingName, 0, "Default"},
      {"YCbCr", ycbcrEncodingName, 1, "ITU-R 601"},
      {"YCbCr", ycbcrEncodingName, 2, "Rec. 709"},
      {"YCbCr", ycbcrEncodingName, 3, "xvYCC 601"},
      {"YCbCr", ycbcrEncodingName, 4, "xvYCC 709"},
      {"YCbCr", ycbcrEncodingName, 5, ""},
      {"YCbCr", ycbcrEncodingName, 6, "BT.2020"},
      {"YCbCr", ycbcrEncodingName, 7, "BT.2020 constant luminance"},
      {"YCbCr", ycbcrEncodingName, 8, ""},
      {"YCbCr", ycbcrEncodingName, 128, "HSV 0-179"},
      {"YCbCr", ycbcrEncodingName, 129, "HSV 0-255"},
      {"YCbCr", ycbcrEncodingName, 130, ""},

      {"quantization", quantizationName, 0, "Default"},
      {"quantization", quantizationName, 1, "Full range"},
      {"quantization", quantizationName, 2, "Limited range"},
      {"quantization", quantizationName, 3, ""},

      {"transfer", xferFuncName, 0, "Default"},
      {"transfer", xferFuncName, 1, "Rec. 709"},
      {"transfer", xferFuncName, 2, "sRGB"},
      {"transfer", xferFuncName, 3, "opRGB"},
      {"transfer", xferFuncName, 4, "SMPTE 240M"},
      {"transfer", xferFuncName, 5, "None"},
      {"transfer", xferFuncName, 6, "DCI-P3"},
      {"transfer", xferFuncName, 7, "SMPTE 2084"},
      {"transfer", xferFuncName, 8, ""},
  };
  // The table label serves only this message, as a function pointer would not tell which lookup
  // failed.
  for (const Case& c : cases) EXPECT_EQ(c.lookup(c.code), c.text) << c.table << " code " << c.code;
}

}  // namespace
}  // namespace camstream
