// Names of the V4L2 requests for FAKECAM_FAIL ("s_fmt" for VIDIOC_S_FMT).
#pragma once

#include <string_view>

namespace fakecam {

// The request's name, or an empty view for a request this table lacks.
std::string_view ioctlName(unsigned long request);
bool isIoctlName(std::string_view name);

}  // namespace fakecam
