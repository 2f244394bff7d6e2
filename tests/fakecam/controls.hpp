// The emulated camera's controls, those a UVC webcam (a Logitech C920, say) has and answers
// as uvcvideo answers: brightness and contrast, the exposure mode and time, continuous
// autofocus, and a privacy shutter it reports but nobody sets.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>

#include "picture.hpp"
#include "queue.hpp"

namespace fakecam {

// Each returns 0 or the errno the kernel would.
int queryControl(Call& call, v4l2_queryctrl& query);
int queryExtControl(Call& call, v4l2_query_ext_ctrl& query);
int queryMenu(Call& call, v4l2_querymenu& menu);
int getControl(Call& call, v4l2_control& control);
int setControl(Call& call, v4l2_control& control);
int getExtControls(Call& call, v4l2_ext_controls& controls);
int setExtControls(Call& call, v4l2_ext_controls& controls);
int tryExtControls(Call& call, v4l2_ext_controls& controls);
// Control events (V4L2_EVENT_CTRL), as the V4L2 core sends them: on a change of value or flags
// made through another handle (or this one, with V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK), and the
// control as it is on subscribing with V4L2_EVENT_SUB_FL_SEND_INITIAL. A change another process
// makes in FAKECAM_CONTROLS sends none.
int subscribeEvent(Call& call, v4l2_event_subscription& subscription);
int unsubscribeEvent(Call& call, v4l2_event_subscription& subscription);
int dequeueEvent(Call& call, v4l2_event& event);

// The brightness the picture is drawn with now.
int32_t currentBrightness(const std::string& controlsPath);

// A camera plugged in again starts from its defaults.
void resetControls(const std::string& controlsPath);

}  // namespace fakecam
