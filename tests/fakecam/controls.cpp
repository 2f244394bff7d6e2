// The emulated camera's controls; see controls.hpp. The answers are uvcvideo's: integers are
// clamped to their range and rounded to their step without a word (the camera does so), a menu
// value outside the menu is ERANGE, one the camera skips EINVAL, a read-only control EACCES.
// The exposure time is inactive while the exposure mode is aperture priority (the camera
// chooses it then), and the exposure mode carries the update flag for that reason.
//
// The values are the camera's, not a handle's: every open sees them, and they stay after the
// last close, as a real camera keeps them until it is unplugged. With FAKECAM_CONTROLS they live
// in that file, so that every process that names it (the service and a v4l2-ctl beside it) sees
// the same camera.
#include "controls.hpp"

#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "libc.hpp"
#include "settings.hpp"

namespace fakecam {
namespace {

struct MenuEntry {
  int32_t index;
  const char* name;
};

struct ControlModel {
  uint32_t id;
  uint32_t type;
  const char* name;
  int32_t minimum;
  int32_t maximum;
  int32_t step;
  int32_t defaultValue;
  uint32_t flags;
  std::array<MenuEntry, 2> menu;  // a menu's entries; the indexes between them are skipped
};

constexpr uint32_t kClassFlags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;

// In id order, as the NEXT_CTRL enumeration goes. The ranges and defaults are a C920's.
constexpr std::array kControls{
    ControlModel{V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", 0, 0, 0, 0, kClassFlags, {}},
    ControlModel{V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 1, kDefaultBrightness, 0, {}},
    ControlModel{V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "Contrast", 0, 255, 1, 128, 0, {}},
    ControlModel{V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0, kClassFlags, {}},
    ControlModel{V4L2_CID_EXPOSURE_AUTO,
                V4L2_CTRL_TYPE_MENU,
                "Auto Exposure",
                0,
                V4L2_EXPOSURE_APERTURE_PRIORITY,
                1,
                V4L2_EXPOSURE_APERTURE_PRIORITY,
                V4L2_CTRL_FLAG_UPDATE,
                {MenuEntry{V4L2_EXPOSURE_MANUAL, "Manual Mode"},
                 MenuEntry{V4L2_EXPOSURE_APERTURE_PRIORITY, "Aperture Priority Mode"}}},
    ControlModel{V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute", 3, 2047, 1, 250, 0, {}},
    ControlModel{V4L2_CID_FOCUS_AUTO, V4L2_CTRL_TYPE_BOOLEAN, "Focus, Automatic Continuous", 0, 1, 1, 1, 0, {}},
    ControlModel{V4L2_CID_PRIVACY, V4L2_CTRL_TYPE_BOOLEAN, "Privacy", 0, 1, 1, 0,
                V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_VOLATILE, {}},
};

const ControlModel* findControl(uint32_t id) {
  for (const ControlModel& model : kControls) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

// The control after `id` in id order, for V4L2_CTRL_FLAG_NEXT_CTRL.
const ControlModel* nextControl(uint32_t id) {
  for (const ControlModel& model : kControls) {
    if (model.id > id) return &model;
  }
  return nullptr;
}

bool hasClass(uint32_t which) {
  return std::any_of(kControls.begin(), kControls.end(),
                     [which](const ControlModel& model) { return V4L2_CTRL_ID2WHICH(model.id) == which; });
}

bool inMenu(const ControlModel& model, int64_t index) {
  return std::any_of(model.menu.begin(), model.menu.end(),
                     [index](const MenuEntry& entry) { return entry.name != nullptr && entry.index == index; });
}

// ---- The values ---------------------------------------------------------------------------

using Values = std::map<uint32_t, int32_t>;  // those set; the others are at their default

// This process's camera, when no file is shared. Never destroyed: calls may come during exit.
Values& ownValues() {
  static auto* values = new Values;
  return *values;
}

int32_t valueOf(const Values& values, const ControlModel& model) {
  auto found = values.find(model.id);
  return found == values.end() ? model.defaultValue : found->second;
}

// "0x00980900 130" a line.
Values parseValues(std::string_view text) {
  Values values;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t blank = line.find(' ');
    if (line.size() < 3 || blank == std::string_view::npos) continue;
    uint32_t id = 0;
    int32_t value = 0;
    if (std::from_chars(line.data() + 2, line.data() + blank, id, 16).ec != std::errc()) continue;
    if (std::from_chars(line.data() + blank + 1, line.data() + line.size(), value).ec != std::errc()) continue;
    values[id] = value;
  }
  return values;
}

std::string formatValues(const Values& values) {
  std::string text;
  for (const auto& [id, value] : values) {
    char line[40];
    std::snprintf(line, sizeof line, "0x%08x %d\n", id, value);
    text += line;
  }
  return text;
}

// The shared file, locked for as long as it is held.
class ValueFile {
 public:
  ValueFile(const std::string& path, bool writing) {
    fd_ = libc::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      warnOnce("fakecam: FAKECAM_CONTROLS=" + path + ": " + std::strerror(errno) + "; controls kept in memory\n");
      return;
    }
    ::flock(fd_, writing ? LOCK_EX : LOCK_SH);
  }
  ~ValueFile() {
    if (fd_ >= 0) libc::close(fd_);  // and the lock with it
  }
  ValueFile(const ValueFile&) = delete;
  ValueFile& operator=(const ValueFile&) = delete;

  [[nodiscard]] bool open() const { return fd_ >= 0; }

  Values read() const {
    std::string text;
    char buffer[512];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = libc::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return parseValues(text);
  }

  void write(const Values& values) const {
    const std::string text = formatValues(values);
    if (::ftruncate(fd_, 0) != 0) return;
    ::lseek(fd_, 0, SEEK_SET);
    [[maybe_unused]] ssize_t written = libc::write(fd_, text.data(), text.size());
  }

 private:
  int fd_ = -1;
};

// Runs `use` on the camera's values; `writing`: what it leaves is kept.
template <typename Use>
int withValues(const std::string& path, bool writing, Use use) {
  if (path.empty()) return use(ownValues());
  ValueFile file(path, writing);
  if (!file.open()) return use(ownValues());
  Values values = file.read();
  const int result = use(values);
  if (writing && result == 0) file.write(values);
  return result;
}

// ---- Queries ------------------------------------------------------------------------------

uint32_t flagsOf(const ControlModel& model, const Values& values) {
  uint32_t flags = model.flags;
  if (model.id == V4L2_CID_EXPOSURE_ABSOLUTE &&
      valueOf(values, *findControl(V4L2_CID_EXPOSURE_AUTO)) != V4L2_EXPOSURE_MANUAL)
    flags |= V4L2_CTRL_FLAG_INACTIVE;
  return flags;
}

// The control a query names: itself, or with NEXT_CTRL the one after it. There are no compound
// controls, so NEXT_COMPOUND alone finds nothing.
const ControlModel* queried(uint32_t id) {
  constexpr uint32_t kNext = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
  if ((id & kNext) == 0) return findControl(id);
  if ((id & V4L2_CTRL_FLAG_NEXT_CTRL) == 0) return nullptr;
  return nextControl(id & ~kNext);
}

template <size_t N>
void copyName(char (&field)[N], const char* name) {
  std::memset(field, 0, N);
  std::strncpy(field, name, N - 1);
}

// ---- Values checked and adjusted as the camera does -------------------------------------------

int adjust(const ControlModel& model, int32_t& value) {
  switch (model.type) {
    case V4L2_CTRL_TYPE_INTEGER: {
      const int64_t steps = (int64_t{value} - model.minimum + model.step / 2) / model.step;
      value = static_cast<int32_t>(std::clamp<int64_t>(model.minimum + steps * model.step, model.minimum, model.maximum));
      return 0;
    }
    case V4L2_CTRL_TYPE_BOOLEAN:
      value = value != 0 ? 1 : 0;
      return 0;
    case V4L2_CTRL_TYPE_MENU:
      if (value < model.minimum || value > model.maximum) return ERANGE;
      return inMenu(model, value) ? 0 : EINVAL;
    default:
      return EACCES;
  }
}

// What the V4L2 core checks of the whole list before any control is touched; an error in it
// reports error_idx = count for G and S (the camera was not touched), the control's index for TRY.
int validate(const v4l2_ext_controls& controls, bool setting, uint32_t& failed) {
  const uint32_t which = controls.which;
  if (which != V4L2_CTRL_WHICH_CUR_VAL && which != V4L2_CTRL_WHICH_DEF_VAL &&
      (V4L2_CTRL_ID2WHICH(which) != which || !hasClass(which)))
    return EINVAL;
  if (setting && which == V4L2_CTRL_WHICH_DEF_VAL) return EINVAL;
  if (controls.count > V4L2_CID_MAX_CTRLS) return EINVAL;
  if (controls.count > 0 && controls.controls == nullptr) return EFAULT;
  for (failed = 0; failed < controls.count; ++failed) {
    const v4l2_ext_control& control = controls.controls[failed];
    const ControlModel* model = findControl(control.id);
    if (model == nullptr) return EINVAL;
    if (which != V4L2_CTRL_WHICH_CUR_VAL && which != V4L2_CTRL_WHICH_DEF_VAL && V4L2_CTRL_ID2WHICH(model->id) != which)
      return EINVAL;
    if (model->type == V4L2_CTRL_TYPE_CTRL_CLASS) return EACCES;
    if (setting && (model->flags & V4L2_CTRL_FLAG_READ_ONLY) != 0) return EACCES;
  }
  return 0;
}

// ---- Events -----------------------------------------------------------------------------------

v4l2_event controlEvent(const ControlModel& model, const Values& values, uint32_t changes) {
  v4l2_event event{};
  event.type = V4L2_EVENT_CTRL;
  event.id = model.id;
  event.u.ctrl.changes = changes;
  event.u.ctrl.type = model.type;
  event.u.ctrl.value = valueOf(values, model);
  event.u.ctrl.flags = flagsOf(model, values);
  event.u.ctrl.minimum = model.minimum;
  event.u.ctrl.maximum = model.maximum;
  event.u.ctrl.step = model.step;
  event.u.ctrl.default_value = model.defaultValue;
  return event;
}

// One pending event a control: a later change merges into it, as the V4L2 core's single
// element per subscription does.
void post(Handle& handle, v4l2_event event) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  event.timestamp = now;
  for (v4l2_event& pending : handle.events) {
    if (pending.id != event.id) continue;
    const uint32_t changes = pending.u.ctrl.changes | event.u.ctrl.changes;
    const uint32_t sequence = pending.sequence;
    pending = event;
    pending.u.ctrl.changes = changes;
    pending.sequence = sequence;
    return;
  }
  event.sequence = handle.eventSequence++;
  handle.events.push_back(event);
}

// Every handle that subscribed to the control hears of its change, but the one that made it.
void tellChange(Call& call, const ControlModel& model, const Values& values, uint32_t changes) {
  for (Handle* handle : call.device.handles) {
    auto subscribed = handle->subscriptions.find(model.id);
    if (subscribed == handle->subscriptions.end()) continue;
    if (handle == &call.handle && (subscribed->second & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK) == 0) continue;
    post(*handle, controlEvent(model, values, changes));
  }
}

void tellChanges(Call& call, const Values& before, const Values& after) {
  for (const ControlModel& model : kControls) {
    if (model.type == V4L2_CTRL_TYPE_CTRL_CLASS) continue;
    uint32_t changes = 0;
    if (valueOf(before, model) != valueOf(after, model)) changes |= V4L2_EVENT_CTRL_CH_VALUE;
    if (flagsOf(model, before) != flagsOf(model, after)) changes |= V4L2_EVENT_CTRL_CH_FLAGS;
    if (changes != 0) tellChange(call, model, after, changes);
  }
}

int setOrTry(Call& call, v4l2_ext_controls& controls, bool commit) {
  uint32_t failed = 0;
  if (int error = validate(controls, true, failed)) {
    controls.error_idx = commit ? controls.count : failed;
    return error;
  }
  return withValues(call.handle.settings.controlsPath, commit, [&](Values& values) {
    Values next = values;
    for (uint32_t i = 0; i < controls.count; ++i) {
      v4l2_ext_control& control = controls.controls[i];
      const ControlModel& model = *findControl(control.id);
      int32_t value = control.value;  // the structure is packed
      if (int error = adjust(model, value)) {
        controls.error_idx = commit ? controls.count : i;
        return error;
      }
      control.value = value;
      next[model.id] = value;
    }
    if (!commit) return 0;
    tellChanges(call, values, next);
    values = next;
    return 0;
  });
}

}  // namespace

int queryControl(Call& call, v4l2_queryctrl& query) {
  const ControlModel* model = queried(query.id);
  if (model == nullptr) return EINVAL;
  return withValues(call.handle.settings.controlsPath, false, [&](Values& values) {
    query = {};
    query.id = model->id;
    query.type = model->type;
    copyName(reinterpret_cast<char(&)[sizeof query.name]>(query.name), model->name);
    query.minimum = model->minimum;
    query.maximum = model->maximum;
    query.step = model->step;
    query.default_value = model->defaultValue;
    query.flags = flagsOf(*model, values);
    return 0;
  });
}

int queryExtControl(Call& call, v4l2_query_ext_ctrl& query) {
  const ControlModel* model = queried(query.id);
  if (model == nullptr) return EINVAL;
  return withValues(call.handle.settings.controlsPath, false, [&](Values& values) {
    query = {};
    query.id = model->id;
    query.type = model->type;
    copyName(query.name, model->name);
    query.minimum = model->minimum;
    query.maximum = model->maximum;
    query.step = static_cast<uint64_t>(model->step);
    query.default_value = model->defaultValue;
    query.flags = flagsOf(*model, values);
    query.elem_size = sizeof(int32_t);
    query.elems = 1;
    return 0;
  });
}

int queryMenu(Call&, v4l2_querymenu& menu) {
  const ControlModel* model = findControl(menu.id);
  if (model == nullptr || model->type != V4L2_CTRL_TYPE_MENU) return EINVAL;
  for (const MenuEntry& entry : model->menu) {
    if (entry.name == nullptr || menu.index != static_cast<uint32_t>(entry.index)) continue;
    const uint32_t id = menu.id;
    const uint32_t index = menu.index;
    menu = {};
    menu.id = id;
    menu.index = index;
    copyName(reinterpret_cast<char(&)[sizeof menu.name]>(menu.name), entry.name);
    return 0;
  }
  return EINVAL;
}

int getControl(Call& call, v4l2_control& control) {
  const ControlModel* model = findControl(control.id);
  if (model == nullptr) return EINVAL;
  if ((model->flags & V4L2_CTRL_FLAG_WRITE_ONLY) != 0) return EACCES;
  return withValues(call.handle.settings.controlsPath, false, [&](Values& values) {
    control.value = valueOf(values, *model);
    return 0;
  });
}

int setControl(Call& call, v4l2_control& control) {
  v4l2_ext_control one{};
  one.id = control.id;
  one.value = control.value;
  v4l2_ext_controls list{};
  list.count = 1;
  list.controls = &one;
  const int error = setOrTry(call, list, true);
  if (error == 0) control.value = one.value;
  return error;
}

int getExtControls(Call& call, v4l2_ext_controls& controls) {
  uint32_t failed = 0;
  if (int error = validate(controls, false, failed)) {
    controls.error_idx = controls.count;
    return error;
  }
  return withValues(call.handle.settings.controlsPath, false, [&](Values& values) {
    for (uint32_t i = 0; i < controls.count; ++i) {
      v4l2_ext_control& control = controls.controls[i];
      const ControlModel& model = *findControl(control.id);
      control.value = controls.which == V4L2_CTRL_WHICH_DEF_VAL ? model.defaultValue : valueOf(values, model);
    }
    return 0;
  });
}

int setExtControls(Call& call, v4l2_ext_controls& controls) { return setOrTry(call, controls, true); }

int tryExtControls(Call& call, v4l2_ext_controls& controls) { return setOrTry(call, controls, false); }

int subscribeEvent(Call& call, v4l2_event_subscription& subscription) {
  if (subscription.type != V4L2_EVENT_CTRL) return EINVAL;
  const ControlModel* model = findControl(subscription.id);
  if (model == nullptr) return EINVAL;
  call.handle.subscriptions[model->id] = subscription.flags;
  if ((subscription.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) == 0 || model->type == V4L2_CTRL_TYPE_CTRL_CLASS)
    return 0;
  return withValues(call.handle.settings.controlsPath, false, [&](Values& values) {
    post(call.handle, controlEvent(*model, values, V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS));
    return 0;
  });
}

int unsubscribeEvent(Call& call, v4l2_event_subscription& subscription) {
  Handle& handle = call.handle;
  const bool all = subscription.type == V4L2_EVENT_ALL;
  if (!all && subscription.type != V4L2_EVENT_CTRL) return 0;
  std::erase_if(handle.subscriptions, [&](const auto& entry) { return all || entry.first == subscription.id; });
  std::erase_if(handle.events, [&](const v4l2_event& event) { return all || event.id == subscription.id; });
  return 0;
}

int dequeueEvent(Call& call, v4l2_event& event) {
  Handle& handle = call.handle;
  if (handle.events.empty()) return ENOENT;
  event = handle.events.front();
  handle.events.pop_front();
  event.pending = static_cast<uint32_t>(handle.events.size());
  return 0;
}

int32_t currentBrightness(const std::string& controlsPath) {
  int32_t brightness = kDefaultBrightness;
  withValues(controlsPath, false, [&](Values& values) {
    brightness = valueOf(values, *findControl(V4L2_CID_BRIGHTNESS));
    return 0;
  });
  return brightness;
}

void resetControls(const std::string& controlsPath) {
  withValues(controlsPath, true, [](Values& values) {
    values.clear();
    return 0;
  });
}

}  // namespace fakecam
