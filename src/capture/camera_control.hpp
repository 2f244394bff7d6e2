// A V4L2 control of the camera (brightness, exposure, focus ...) as the device reports it:
// what --control sets and what the service's state lists.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace camstream {

struct CameraControl {
  // The name v4l2-ctl --list-ctrls prints ("brightness", "auto_exposure").
  std::string name;
  // "int", "bool", "menu", "intmenu", "button", "int64", "string", "bitmask" or "unknown".
  std::string type;
  std::int64_t value = 0;
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
  std::int64_t step = 0;
  std::int64_t defaultValue = 0;
  // V4L2's flag names in lower case with "-" for "_": "read-only", "inactive", "update" ...
  std::vector<std::string> flags;
  // A menu's entries: index and name (for an integer menu, the number as text).
  std::vector<std::pair<std::int64_t, std::string>> menu;
  // The V4L2 control id (V4L2_CID_BRIGHTNESS ...), by which the device is asked.
  std::uint32_t id = 0;
};

}  // namespace camstream
