// The camera's V4L2 controls (brightness, exposure, focus ...): listed as the device reports
// them, under the names v4l2-ctl --list-ctrls prints, and set from NAME=VALUE settings that are
// checked against the device's own ranges and menus first, since a camera clamps a value it
// cannot take without a word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "capture/camera_control.hpp"

namespace camstream {

// The name v4l2-ctl gives a control: lower case, every run of other characters than letters
// and digits one '_', none at either end ("Exposure Time, Absolute": "exposure_time_absolute").
std::string controlName(std::string_view deviceName);

// One --control: a control's name and the value asked for, as given.
struct ControlSetting {
  std::string name;
  std::string value;
};

// "NAME=VALUE", both non-empty, split at the first '='.
Result<ControlSetting> parseControlSetting(std::string_view text);

// The number `text` stands for in `control`, or why it stands for none: a whole number within
// the range and on the step; for a menu an entry's number or name (as shown, or as a control's
// name is written: "aperture_priority_mode"). The error's text names the control and what it
// takes, as v4l2-ctl --list-ctrls shows it.
Result<std::int64_t> controlValue(const CameraControl& control, std::string_view text);

// What `control` takes, in v4l2-ctl's words: "int min=0 max=255 step=1 default=128", or for a
// menu "menu: 1 (Manual Mode), 3 (Aperture Priority Mode)".
std::string describeRange(const CameraControl& control);

// Every control of the device open at `fd`, in its order, with its value now; the headings of
// the control classes and disabled controls are left out, and so are compound controls.
Result<std::vector<CameraControl>> listControls(int fd);

// Whether a control setting failed because the camera (or camstream, on its behalf) refuses
// it, as opposed to a device that failed while it was set (unplugged, an I/O error).
bool isControlRefusal(const Error& error);

// Sets each control in the order given, each checked against what the device reports just
// before (an earlier one may have made it active), then read back to confirm. Stops at the first
// that fails; the error starts with "NAME=VALUE: ".
Result<std::vector<CameraControl>> applyControls(int fd, const std::vector<ControlSetting>& settings);

// "brightness=200, auto_exposure=1 (Manual Mode)": what applyControls() set.
std::string describeSet(const std::vector<CameraControl>& controls);

}  // namespace camstream
