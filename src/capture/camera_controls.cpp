// The camera's controls through the V4L2 extended control API (VIDIOC_QUERY_EXT_CTRL,
// VIDIOC_QUERYMENU, VIDIOC_G_EXT_CTRLS, VIDIOC_S_EXT_CTRLS); see camera_controls.hpp.
#include "capture/camera_controls.hpp"

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "capture/v4l2_text_field.hpp"

namespace camstream {
namespace {

// An interrupted request has had no effect: it is issued again.
Status deviceRequest(int fd, unsigned long request, void* argument, std::string_view name) {
  int result = 0;
  do {
    // A signal during the call makes ioctl fail with EINTR, which would otherwise be reported as a
    // failed control.
    result = ::ioctl(fd, request, argument);
  } while (result == -1 && errno == EINTR);
  if (result == 0) return Status::success();
  // errno is taken before any other call can overwrite it. The wrapped error has to keep that
  // code, since listControls() ends its loop by asking it for EINVAL and isControlRefusal() sorts
  // errors by it.
  return Error::fromErrno(errno).wrap(std::string(name) + ": %w");
}

// These words are keys as well as text for people: readValue(), writeValue(), controlValue() and
// describeRange() branch on them, so a changed spelling here must be changed there too.
std::string typeName(std::uint32_t type) {
  switch (type) {
    case V4L2_CTRL_TYPE_INTEGER:
      return "int";
    case V4L2_CTRL_TYPE_BOOLEAN:
      return "bool";
    case V4L2_CTRL_TYPE_MENU:
      return "menu";
    case V4L2_CTRL_TYPE_INTEGER_MENU:
      return "intmenu";
    case V4L2_CTRL_TYPE_BUTTON:
      return "button";
    case V4L2_CTRL_TYPE_INTEGER64:
      return "int64";
    case V4L2_CTRL_TYPE_STRING:
      return "string";
    case V4L2_CTRL_TYPE_BITMASK:
      return "bitmask";
    default:
      return "unknown";
  }
}

// The flags as v4l2-ctl prints them.
std::vector<std::string> flagNames(std::uint32_t flags) {
  // hasFlag() looks up "read-only", "inactive", "write-only" and "volatile" by these spellings. A
  // control's names come out in the order of this table, whatever the order of the bits.
  constexpr std::array<std::pair<std::uint32_t, const char*>, 11> kNames{{
      {V4L2_CTRL_FLAG_DISABLED, "disabled"},
      {V4L2_CTRL_FLAG_GRABBED, "grabbed"},
      {V4L2_CTRL_FLAG_READ_ONLY, "read-only"},
      {V4L2_CTRL_FLAG_UPDATE, "update"},
      {V4L2_CTRL_FLAG_INACTIVE, "inactive"},
      {V4L2_CTRL_FLAG_SLIDER, "slider"},
      {V4L2_CTRL_FLAG_WRITE_ONLY, "write-only"},
      {V4L2_CTRL_FLAG_VOLATILE, "volatile"},
      {V4L2_CTRL_FLAG_HAS_PAYLOAD, "has-payload"},
      {V4L2_CTRL_FLAG_EXECUTE_ON_WRITE, "execute-on-write"},
      {V4L2_CTRL_FLAG_MODIFY_LAYOUT, "modify-layout"},
  }};
  std::vector<std::string> names;
  for (const auto& [flag, name] : kNames) {
    if ((flags & flag) != 0) names.emplace_back(name);
  }
  return names;
}

bool hasFlag(const CameraControl& control, std::string_view flag) {
  return std::find(control.flags.begin(), control.flags.end(), flag) != control.flags.end();
}

bool isMenu(std::uint32_t type) { return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU; }

// A menu's entries; the indexes the device skips answer EINVAL.
std::vector<std::pair<std::int64_t, std::string>> menuEntries(int fd, const v4l2_query_ext_ctrl& query) {
  std::vector<std::pair<std::int64_t, std::string>> entries;
  // With minimum 0 and maximum 3 where the device answers for 1 and 3 alone, the result holds the
  // pairs for 1 and 3, so an entry's position in the vector is not its index. A negative minimum
  // gives no entries.
  for (std::int64_t index = query.minimum; index >= 0 && index <= query.maximum; ++index) {
    v4l2_querymenu entry{};
    entry.id = query.id;
    entry.index = static_cast<std::uint32_t>(index);
    if (!deviceRequest(fd, VIDIOC_QUERYMENU, &entry, "VIDIOC_QUERYMENU")) continue;
    // name and value share a union in v4l2_querymenu, so the control's type decides which one
    // holds the answer.
    entries.emplace_back(index, query.type == V4L2_CTRL_TYPE_MENU ? fieldText(entry.name) : std::to_string(entry.value));
  }
  return entries;
}

// A button has no value, a string needs a buffer that readValue() does not supply, and a
// write-only control refuses to be read. Asking for any of them would make listControls() fail as
// a whole.
bool readsAsNumber(const CameraControl& control) {
  return control.type != "button" && control.type != "string" && control.type != "unknown" &&
         !hasFlag(control, "write-only");
}

// The value now, asked of the control's class: drivers older than V4L2_CTRL_WHICH_CUR_VAL take that too.
Result<std::int64_t> readValue(int fd, const CameraControl& control) {
  v4l2_ext_control one{};
  one.id = control.id;
  v4l2_ext_controls list{};
  // The class is the id without its low part: brightness, 0x00980900, belongs to class 0x00980000.
  // The driver writes its answer into `one` through list.controls.
  list.which = V4L2_CTRL_ID2WHICH(control.id);
  list.count = 1;
  list.controls = &one;
  if (Status read = deviceRequest(fd, VIDIOC_G_EXT_CTRLS, &list, "VIDIOC_G_EXT_CTRLS"); !read) return read.error();
  // value and value64 are members of one union: an int64 control fills all 64 bits, the other
  // types read here the 32-bit member.
  return control.type == "int64" ? one.value64 : std::int64_t{one.value};
}

// Leaves `value` at 0; listControls() fills it in where readsAsNumber() allows. A menu costs one
// more request for each index in its range.
CameraControl describe(int fd, const v4l2_query_ext_ctrl& query) {
  CameraControl control;
  control.id = query.id;
  control.name = controlName(fieldText(query.name));
  control.type = typeName(query.type);
  control.minimum = query.minimum;
  control.maximum = query.maximum;
  control.step = static_cast<std::int64_t>(query.step);
  control.defaultValue = query.default_value;
  control.flags = flagNames(query.flags);
  if (isMenu(query.type)) control.menu = menuEntries(fd, query);
  return control;
}

// The whole text must be one decimal number: "12" gives 12, while "12px", "1.5", " 12", an empty
// text and a number beyond 64 bits give nothing.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t number = 0;
  const char* begin = text.data();
  // std::from_chars takes a leading '-' but not a '+', so the plus is stepped over here.
  if (!text.empty() && text.front() == '+') ++begin;
  auto [end, failure] = std::from_chars(begin, text.data() + text.size(), number);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// For the entry "Manual Mode" the first test accepts "manual mode" in any case, and the second
// accepts "manual_mode", which must be in lower case. The casts are needed because std::tolower is
// undefined for negative char values.
bool sameEntryName(std::string_view entry, std::string_view text) {
  if (entry.size() == text.size() &&
      std::equal(entry.begin(), entry.end(), text.begin(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
    return true;
  return controlName(entry) == text;
}

// Gives, for instance, "out of range: brightness is int min=0 max=255 step=1 default=128".
Error refused(const CameraControl& control, std::string_view why) {
  return Error(std::string(why) + ": " + control.name + " is " + describeRange(control));
}

// A text that parses as a number is compared with the indexes and not with the names. In an
// integer menu with the entries 0 (100) and 1 (200), "1" therefore selects the second entry, while
// "200" is refused.
Result<std::int64_t> menuValue(const CameraControl& control, std::string_view text) {
  std::optional<std::int64_t> number = wholeNumber(text);
  for (const auto& [index, name] : control.menu) {
    if ((number && *number == index) || (!number && sameEntryName(name, text))) return index;
  }
  return refused(control, "not in the menu");
}

Result<std::int64_t> numberValue(const CameraControl& control, std::string_view text) {
  std::optional<std::int64_t> number = wholeNumber(text);
  if (!number) return refused(control, "not a whole number");
  if (control.type == "bitmask") {
    // A bitmask's maximum is the set of bits it may have, not an upper limit to compare with. With
    // maximum 10 (binary 1010), 8 passes, but 5 (binary 0101) is refused although it is smaller.
    if ((static_cast<std::uint64_t>(*number) & ~static_cast<std::uint64_t>(control.maximum)) != 0)
      return refused(control, "bits outside the mask");
    return *number;
  }
  // Any whole number will do for a button: it has no range to check, but the setting still needs a
  // value.
  if (control.type == "button") return *number;
  if (*number < control.minimum || *number > control.maximum) return refused(control, "out of range");
  // Steps count from the minimum, not from zero: with minimum 1 and step 2, 3 passes (2 % 2 is 0)
  // and 4 is refused (3 % 2 is 1). Testing for a step above 1 first also keeps a step of 0 out of
  // the division.
  if (control.step > 1 && (*number - control.minimum) % control.step != 0) return refused(control, "not on a step");
  return *number;
}

// The menu entry's name after a value, when it has one: " (Manual Mode)".
std::string entryOf(const CameraControl& control, std::int64_t value) {
  // An integer menu gets no suffix.
  for (const auto& [index, name] : control.menu) {
    if (index == value && control.type == "menu") return " (" + name + ")";
  }
  return "";
}

Status writeValue(int fd, const CameraControl& control, std::int64_t value) {
  v4l2_ext_control one{};
  one.id = control.id;
  // The member must match the one readValue() takes for this type, or the value read back would
  // not be the one written.
  if (control.type == "int64") {
    one.value64 = value;
  } else {
    one.value = static_cast<std::int32_t>(value);
  }
  v4l2_ext_controls list{};
  list.which = V4L2_CTRL_ID2WHICH(control.id);
  list.count = 1;
  list.controls = &one;
  return deviceRequest(fd, VIDIOC_S_EXT_CTRLS, &list, "VIDIOC_S_EXT_CTRLS");
}

// The control of that name, as the device reports it now; an unknown name lists them all.
Result<CameraControl> controlNamed(const std::vector<CameraControl>& controls, const std::string& name) {
  for (const CameraControl& control : controls) {
    if (control.name == name) return control;
  }
  std::string known;
  for (const CameraControl& control : controls) known += (known.empty() ? "" : ", ") + control.name;
  return Error("no such control; the camera has " + (known.empty() ? std::string("none") : known));
}

// Checks and sets one control, then reads it back.
Result<CameraControl> applyOne(int fd, const ControlSetting& setting) {
  // The list is fetched anew for every setting, because setting one control can change another's
  // flags. The "inactive" test below depends on these being current.
  Result<std::vector<CameraControl>> controls = listControls(fd);
  if (!controls) return controls.error();
  Result<CameraControl> found = controlNamed(controls.value(), setting.name);
  if (!found) return found.error();
  CameraControl control = std::move(found).value();
  if (hasFlag(control, "read-only")) return Error("read-only: the camera sets " + control.name + " itself");
  if (hasFlag(control, "inactive"))
    return Error("inactive: the camera sets " + control.name +
                 " itself while another control is in an automatic mode; set that one first");
  if (control.type == "string") return Error(control.name + " holds text, which camstream does not set");
  Result<std::int64_t> value = controlValue(control, setting.value);
  if (!value) return value.error();
  if (Status written = writeValue(fd, control, value.value()); !written) return written.error();
  // A volatile control can change by itself between the write and the read, so a difference would
  // prove nothing; buttons and write-only controls cannot be read at all.
  if (readsAsNumber(control) && !hasFlag(control, "volatile")) {
    Result<std::int64_t> readBack = readValue(fd, control);
    if (!readBack) return readBack.error();
    if (readBack.value() != value.value())
      return Error("the camera took " + std::to_string(value.value()) + " but reads back " +
                   std::to_string(readBack.value()));
  }
  // `control` still holds the value from before the write. For a control that was not read back,
  // this is the value asked for, not one the device confirmed.
  control.value = value.value();
  return control;
}

}  // namespace

std::string controlName(std::string_view deviceName) {
  std::string name;
  // A separator is held back until another letter or digit follows. In "White Balance, Auto" the
  // comma and the space set `gap` twice but add one '_', and in "(Auto)" neither bracket leaves a
  // trace.
  bool gap = false;
  for (char c : deviceName) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) == 0) {
      gap = !name.empty();
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += static_cast<char>(std::tolower(byte));
  }
  return name;
}

Result<ControlSetting> parseControlSetting(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size())
    return Error("\"" + std::string(text) + "\" is not NAME=VALUE (names as v4l2-ctl --list-ctrls shows them)");
  // Later '=' signs stay in the value: "a=b=c" gives the name "a" and the value "b=c". Spaces are
  // not trimmed from either part.
  return ControlSetting{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

Result<std::int64_t> controlValue(const CameraControl& control, std::string_view text) {
  if (control.type == "menu" || control.type == "intmenu") return menuValue(control, text);
  return numberValue(control, text);
}

std::string describeRange(const CameraControl& control) {
  if (control.type == "menu" || control.type == "intmenu") {
    std::string entries;
    for (const auto& [index, name] : control.menu)
      entries += (entries.empty() ? "" : ", ") + std::to_string(index) + " (" + name + ")";
    return control.type + ": " + entries + "; default=" + std::to_string(control.defaultValue);
  }
  if (control.type == "bool") return "bool: 0 or 1; default=" + std::to_string(control.defaultValue);
  if (control.type == "bitmask") return "bitmask: max=" + std::to_string(control.maximum);
  return control.type + " min=" + std::to_string(control.minimum) + " max=" + std::to_string(control.maximum) +
         " step=" + std::to_string(control.step) + " default=" + std::to_string(control.defaultValue);
}

Result<std::vector<CameraControl>> listControls(int fd) {
  std::vector<CameraControl> controls;
  // With these flags the driver answers with the first control whose id is greater than the one
  // given, so starting from the bare flags finds the first of all.
  constexpr std::uint32_t kNext = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
  v4l2_query_ext_ctrl query{};
  query.id = kNext;
  for (;;) {
    Status queried = deviceRequest(fd, VIDIOC_QUERY_EXT_CTRL, &query, "VIDIOC_QUERY_EXT_CTRL");
    // EINVAL: past the last control; ENOTTY: a device without any.
    if (!queried && (queried.error().is(EINVAL) || queried.error().is(ENOTTY))) break;
    if (!queried) return queried.error().wrap("list controls: %w");
    // The types of compound controls are numbered from V4L2_CTRL_COMPOUND_TYPES upwards, so one
    // comparison leaves them out. A control that is not listed still moves the loop on.
    const bool listed = query.type != V4L2_CTRL_TYPE_CTRL_CLASS && (query.flags & V4L2_CTRL_FLAG_DISABLED) == 0 &&
                        query.type < V4L2_CTRL_COMPOUND_TYPES;
    if (listed) {
      CameraControl control = describe(fd, query);
      if (readsAsNumber(control)) {
        Result<std::int64_t> value = readValue(fd, control);
        if (!value) return value.error().wrap("list controls: " + control.name + ": %w");
        control.value = value.value();
      }
      controls.push_back(std::move(control));
    }
    // The driver has replaced query.id with the plain id of the control it found. Without the
    // flags the next request would describe that same control again, and the loop would not end.
    query.id |= kNext;
  }
  return controls;
}

// Anything outside these codes counts as a refusal: the checks' own errors, which carry text and
// no errno, a value that reads back differently, and codes such as EINVAL or EBUSY from the
// driver.
bool isControlRefusal(const Error& error) {
  return !(error.is(ENODEV) || error.is(EIO) || error.is(ENXIO) || error.is(EBADF) || error.is(ENOMEM) ||
           error.is(EFAULT));
}

// Order matters to the caller: auto_exposure=1 has to come before an exposure time that is
// inactive until then. When a setting fails, those before it stay in force on the device, and the
// error is returned instead of their list.
Result<std::vector<CameraControl>> applyControls(int fd, const std::vector<ControlSetting>& settings) {
  std::vector<CameraControl> set;
  for (const ControlSetting& setting : settings) {
    Result<CameraControl> applied = applyOne(fd, setting);
    if (!applied) return applied.error().wrap(setting.name + "=" + setting.value + ": %w");
    set.push_back(std::move(applied).value());
  }
  return set;
}

// An empty list gives an empty text.
std::string describeSet(const std::vector<CameraControl>& controls) {
  std::string text;
  for (const CameraControl& control : controls)
    text += (text.empty() ? "" : ", ") + control.name + "=" + std::to_string(control.value) + entryOf(control, control.value);
  return text;
}

}  // namespace camstream
