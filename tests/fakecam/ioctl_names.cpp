// Names of the V4L2 requests, as FAKECAM_FAIL spells them: the macro name
// without VIDIOC_, in lower case (VIDIOC_S_FMT is "s_fmt").
#include "ioctl_names.hpp"

#include <linux/videodev2.h>

#include <array>
#include <utility>

namespace fakecam {
namespace {

// Translates V4L2 request codes into short text names and checks whether a given text is such a
// name. Both lookups scan this one table from the front, so a name that ioctlName returns is also
// one that isIoctlName accepts. The table is constexpr and its views point at string literals, so
// it needs no run-time initialisation and no lock. Element type and length are deduced from the
// rows, which is why each row spells out its pair type; supporting another request takes one new
// row and no change to the functions.
constexpr std::array kNames = {
    std::pair<unsigned long, std::string_view>{VIDIOC_QUERYCAP, "querycap"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUM_FMT, "enum_fmt"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_FMT, "g_fmt"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_FMT, "s_fmt"},
    std::pair<unsigned long, std::string_view>{VIDIOC_REQBUFS, "reqbufs"},
    std::pair<unsigned long, std::string_view>{VIDIOC_QUERYBUF, "querybuf"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_FBUF, "g_fbuf"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_FBUF, "s_fbuf"},
    std::pair<unsigned long, std::string_view>{VIDIOC_OVERLAY, "overlay"},
    std::pair<unsigned long, std::string_view>{VIDIOC_QBUF, "qbuf"},
    std::pair<unsigned long, std::string_view>{VIDIOC_EXPBUF, "expbuf"},
    std::pair<unsigned long, std::string_view>{VIDIOC_DQBUF, "dqbuf"},
    std::pair<unsigned long, std::string_view>{VIDIOC_STREAMON, "streamon"},
    std::pair<unsigned long, std::string_view>{VIDIOC_STREAMOFF, "streamoff"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_PARM, "g_parm"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_PARM, "s_parm"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_STD, "g_std"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_STD, "s_std"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUMSTD, "enumstd"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUMINPUT, "enuminput"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_CTRL, "g_ctrl"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_CTRL, "s_ctrl"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_TUNER, "g_tuner"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_TUNER, "s_tuner"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_AUDIO, "g_audio"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_AUDIO, "s_audio"},
    std::pair<unsigned long, std::string_view>{VIDIOC_QUERYCTRL, "queryctrl"},
    std::pair<unsigned long, std::string_view>{VIDIOC_QUERYMENU, "querymenu"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_INPUT, "g_input"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_INPUT, "s_input"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_EDID, "g_edid"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_EDID, "s_edid"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_OUTPUT, "g_output"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_OUTPUT, "s_output"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUMOUTPUT, "enumoutput"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_AUDOUT, "g_audout"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_AUDOUT, "s_audout"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_MODULATOR, "g_modulator"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_MODULATOR, "s_modulator"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_FREQUENCY, "g_frequency"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_FREQUENCY, "s_frequency"},
    std::pair<unsigned long, std::string_view>{VIDIOC_CROPCAP, "cropcap"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_CROP, "g_crop"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_CROP, "s_crop"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_JPEGCOMP, "g_jpegcomp"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_JPEGCOMP, "s_jpegcomp"},
    std::pair<unsigned long, std::string_view>{VIDIOC_QUERYSTD, "querystd"},
    std::pair<unsigned long, std::string_view>{VIDIOC_TRY_FMT, "try_fmt"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUMAUDIO, "enumaudio"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUMAUDOUT, "enumaudout"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_PRIORITY, "g_priority"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_PRIORITY, "s_priority"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_SLICED_VBI_CAP, "g_sliced_vbi_cap"},
    std::pair<unsigned long, std::string_view>{VIDIOC_LOG_STATUS, "log_status"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_EXT_CTRLS, "g_ext_ctrls"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_EXT_CTRLS, "s_ext_ctrls"},
    std::pair<unsigned long, std::string_view>{VIDIOC_TRY_EXT_CTRLS, "try_ext_ctrls"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUM_FRAMESIZES, "enum_framesizes"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUM_FRAMEINTERVALS, "enum_frameintervals"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_ENC_INDEX, "g_enc_index"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENCODER_CMD, "encoder_cmd"},
    std::pair<unsigned long, std::string_view>{VIDIOC_TRY_ENCODER_CMD, "try_encoder_cmd"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_HW_FREQ_SEEK, "s_hw_freq_seek"},
    std::pair<unsigned long, std::string_view>{VIDIOC_CREATE_BUFS, "create_bufs"},
    std::pair<unsigned long, std::string_view>{VIDIOC_PREPARE_BUF, "prepare_buf"},
    std::pair<unsigned long, std::string_view>{VIDIOC_G_SELECTION, "g_selection"},
    std::pair<unsigned long, std::string_view>{VIDIOC_S_SELECTION, "s_selection"},
    std::pair<unsigned long, std::string_view>{VIDIOC_DECODER_CMD, "decoder_cmd"},
    std::pair<unsigned long, std::string_view>{VIDIOC_TRY_DECODER_CMD, "try_decoder_cmd"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUM_DV_TIMINGS, "enum_dv_timings"},
    std::pair<unsigned long, std::string_view>{VIDIOC_QUERY_DV_TIMINGS, "query_dv_timings"},
    std::pair<unsigned long, std::string_view>{VIDIOC_DV_TIMINGS_CAP, "dv_timings_cap"},
    std::pair<unsigned long, std::string_view>{VIDIOC_ENUM_FREQ_BANDS, "enum_freq_bands"},
    std::pair<unsigned long, std::string_view>{VIDIOC_QUERY_EXT_CTRL, "query_ext_ctrl"},
};

}  // namespace

// Compares the whole request value, not just its command number. A V4L2 code also packs the
// transfer direction and the size of the argument struct, so the same command built with a struct
// of another size is a different key. The value has to arrive as the macro yields it: on common
// architectures a request that reads data back has bit 31 set, and a copy sign-extended from an
// int to a 64-bit unsigned long would match no row.
std::string_view ioctlName(unsigned long request) {
  for (const auto& [code, name] : kNames) {
    // The view refers to a string literal, so it outlives the call and the caller may keep it
    // without copying.
    if (code == request) return name;
  }
  // Reached after a full scan, for example for a terminal request or a driver's private one. The
  // default view has a null data() besides its zero length, so callers should test empty() before
  // handing data() to anything that expects a C string.
  return {};
}

// The match is exact and case-sensitive: "s_fmt" is found, while "S_FMT", "VIDIOC_S_FMT" and
// "s_fmt" with a space around it are not. Any splitting or trimming has to happen before the call.
// The name need not be NUL-terminated, so a slice of a longer string works.
bool isIoctlName(std::string_view name) {
  for (const auto& entry : kNames) {
    // Views are equal only when length and bytes both agree, so a prefix such as "s_fm" does not
    // pass for "s_fmt".
    if (entry.second == name) return true;
  }
  // An empty name ends here too, because no row has one. The empty view that ioctlName gives for
  // an unknown request is therefore not itself accepted as a name.
  return false;
}

}  // namespace fakecam
