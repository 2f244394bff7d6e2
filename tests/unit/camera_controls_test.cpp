// The camera's controls: v4l2-ctl's names, NAME=VALUE, the values a control takes (tables), and
// listing and setting them on the emulated camera (libfakecam.so, preloaded by CTest), whose
// controls are a UVC webcam's.
#include "capture/camera_controls.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace camstream {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every run of characters other than letters and digits turns into a single '_', and letters are
// lowered. In "Exposure Time, Absolute" the comma and the space after it are two such characters
// but give one '_', hence "exposure_time_absolute".
TEST(ControlName, IsWhatV4l2CtlPrints) {
  struct Case {
    const char* device;
    const char* expected;
  };
  for (const Case& c : {
           Case{"Brightness", "brightness"},
           Case{"Exposure Time, Absolute", "exposure_time_absolute"},
           Case{"Focus, Automatic Continuous", "focus_automatic_continuous"},
           Case{"White Balance Temperature, Auto", "white_balance_temperature_auto"},
           Case{"Power Line Frequency", "power_line_frequency"},
           Case{"  Pan (Absolute)  ", "pan_absolute"},    // none at either end
           Case{"LED1 Mode", "led1_mode"},                 // digits stay
           Case{"H.264 -- Profile", "h_264_profile"},      // a run of others is one '_'
           Case{"Zoom_Absolute", "zoom_absolute"},         // '_' itself is not alphanumeric
           Case{"", ""},
       }) {
    EXPECT_EQ(controlName(c.device), c.expected) << c.device;
  }
}

// Both sides of the '=' must be non-empty. Of the refused texts, "brightness" has no '=', "=140"
// has no name and "brightness=" has no value.
TEST(ControlSetting, SplitsAtTheFirstEquals) {
  Result<ControlSetting> plain = parseControlSetting("brightness=140");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->name, "brightness");
  EXPECT_EQ(plain->value, "140");
  // Everything after the first '=' belongs to the value, including further '=' signs, so this
  // splits into "auto_exposure" and "a=b".
  Result<ControlSetting> twice = parseControlSetting("auto_exposure=a=b");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->value, "a=b");
  for (const char* bad : {"brightness", "=140", "brightness=", ""}) {
    Result<ControlSetting> refused = parseControlSetting(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_THAT(refused.error().text(), HasSubstr("is not NAME=VALUE")) << bad;
  }
}

// The default is set to the minimum, which lies in range and on a step whatever the arguments are.
// This is where the "default=0" in the refusal texts below comes from.
CameraControl integer(std::int64_t minimum, std::int64_t maximum, std::int64_t step) {
  CameraControl control;
  control.name = "brightness";
  control.type = "int";
  control.minimum = minimum;
  control.maximum = maximum;
  control.step = step;
  control.defaultValue = minimum;
  return control;
}

// The menu has gaps: the range is 0 to 3, but only 1 and 3 are entries. A range check alone would
// let 0 and 2 through, so these values show that the entries themselves are consulted.
CameraControl exposureMenu() {
  CameraControl control;
  control.name = "auto_exposure";
  control.type = "menu";
  control.minimum = 0;
  control.maximum = 3;
  control.step = 1;
  control.defaultValue = 3;
  control.menu = {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}};
  return control;
}

// Minimum and default are left as CameraControl initialises them. The table below accepts "0" and
// refuses "2", so the range has to work out as 0 to 1.
CameraControl boolean() {
  CameraControl control;
  control.name = "focus_automatic_continuous";
  control.type = "bool";
  control.maximum = 1;
  control.step = 1;
  return control;
}

// What each text stands for, or the start of the reason it stands for none.
TEST(ControlValue, IsCheckedAgainstTheControlNeverClamped) {
  struct Case {
    CameraControl control;
    const char* text;
    // With a value, the text must be accepted and give exactly that number, and `refusal` is not
    // looked at. With nullopt, the text must be refused with an error that begins with `refusal`.
    std::optional<std::int64_t> value;
    const char* refusal;
  };
  // Steps count from the minimum, not from zero: with 5 to 105 by 10, "15" is 5 + 1 * 10 and
  // passes, while with 0 to 100 by 10, "35" falls between 30 and 40. The twenty nines exceed what
  // 64 bits hold and are refused as no whole number, not as out of range. Menu entries can be
  // given by number or by name, where case and '_' for a space make no difference.
  const std::vector<Case> cases{
      {integer(0, 255, 1), "140", 140, ""},
      {integer(0, 255, 1), "+7", 7, ""},
      {integer(0, 255, 1), "0", 0, ""},
      {integer(0, 255, 1), "255", 255, ""},
      {integer(0, 255, 1), "256", std::nullopt, "out of range: brightness is int min=0 max=255 step=1 default=0"},
      {integer(0, 255, 1), "-1", std::nullopt, "out of range"},
      {integer(-64, 64, 1), "-64", -64, ""},
      {integer(0, 255, 1), "0x10", std::nullopt, "not a whole number"},
      {integer(0, 255, 1), "12 ", std::nullopt, "not a whole number"},
      {integer(0, 255, 1), "bright", std::nullopt, "not a whole number"},
      {integer(0, 255, 1), "99999999999999999999", std::nullopt, "not a whole number"},
      {integer(0, 100, 10), "30", 30, ""},
      {integer(0, 100, 10), "35", std::nullopt, "not on a step: brightness is int min=0 max=100 step=10"},
      {integer(5, 105, 10), "15", 15, ""},
      {exposureMenu(), "1", 1, ""},
      {exposureMenu(), "3", 3, ""},
      {exposureMenu(), "Manual Mode", 1, ""},
      {exposureMenu(), "manual mode", 1, ""},
      {exposureMenu(), "aperture_priority_mode", 3, ""},
      {exposureMenu(), "2", std::nullopt,
       "not in the menu: auto_exposure is menu: 1 (Manual Mode), 3 (Aperture Priority Mode); default=3"},
      {exposureMenu(), "0", std::nullopt, "not in the menu"},
      {exposureMenu(), "shutter", std::nullopt, "not in the menu"},
      {boolean(), "1", 1, ""},
      {boolean(), "0", 0, ""},
      {boolean(), "2", std::nullopt, "out of range: focus_automatic_continuous is bool: 0 or 1"},
  };
  for (const Case& c : cases) {
    Result<std::int64_t> value = controlValue(c.control, c.text);
    if (c.value) {
      // GoogleTest evaluates the streamed operands only when the assertion fails, so error() is
      // not called on a success here, nor value() on a refusal in the other branch.
      ASSERT_TRUE(value.ok()) << c.control.name << "=" << c.text << ": " << value.error().text();
      EXPECT_EQ(value.value(), *c.value) << c.control.name << "=" << c.text;
    } else {
      ASSERT_FALSE(value.ok()) << c.control.name << "=" << c.text << " gave " << value.value();
      EXPECT_THAT(value.error().text(), ::testing::StartsWith(c.refusal)) << c.control.name << "=" << c.text;
    }
  }
}

// ---------------------------------------------------------------- on the emulated camera

// The emulated camera with its control values in a file of the test's own, so that every case
// starts from the defaults; an open descriptor on it.
class EmulatedCamera : public ::testing::Test {
 protected:
  // The environment is set before the device is opened because the emulator reads its settings at
  // open(). A failure left over from another test is cleared for the same reason.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/camstream-controls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    ::setenv("FAKECAM_CONTROLS", (directory_ + "/controls").c_str(), 1);
    ::unsetenv("FAKECAM_FAIL");
    open();
  }
  // The control file goes before its directory, since rmdir removes only empty directories. The
  // variables are unset so that later tests in the same process do not inherit them.
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink((directory_ + "/controls").c_str());
    ::rmdir(directory_.c_str());
    ::unsetenv("FAKECAM_CONTROLS");
    ::unsetenv("FAKECAM_FAIL");
  }
  // Tests call this again after changing the environment, or to read the controls through a fresh
  // descriptor. The previous descriptor is closed first, so the fixture holds one at a time.
  void open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open("/dev/video0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << "is libfakecam.so preloaded?";
  }
  // Lists the controls anew on each call, so the result shows the camera's present values. ASSERT
  // macros can only return from void functions, so a missing name is recorded with ADD_FAILURE and
  // an empty control is returned.
  CameraControl listed(const std::string& name) {
    Result<std::vector<CameraControl>> controls = listControls(fd_);
    EXPECT_TRUE(controls.ok()) << controls.error().text();
    for (const CameraControl& control : controls.value())
      if (control.name == name) return control;
    ADD_FAILURE() << "no " << name;
    return {};
  }
  Result<std::vector<CameraControl>> apply(std::vector<ControlSetting> settings) {
    return applyControls(fd_, settings);
  }

  std::string directory_;
  // -1 means no open descriptor; open() and TearDown() test for it before closing.
  int fd_ = -1;
};

TEST_F(EmulatedCamera, ListsEveryControlWithItsRangeFlagsAndMenu) {
  Result<std::vector<CameraControl>> controls = listControls(fd_);
  ASSERT_TRUE(controls.ok()) << controls.error().text();
  std::vector<std::string> names;
  for (const CameraControl& control : controls.value()) names.push_back(control.name);
  // The headings of the classes ("User Controls") are not controls.
  EXPECT_THAT(names, ElementsAre("brightness", "contrast", "auto_exposure", "exposure_time_absolute",
                                 "focus_automatic_continuous", "privacy"));
  const CameraControl brightness = listed("brightness");
  EXPECT_EQ(brightness.type, "int");
  EXPECT_EQ(brightness.id, 0x00980900U);
  EXPECT_EQ(brightness.minimum, 0);
  EXPECT_EQ(brightness.maximum, 255);
  EXPECT_EQ(brightness.step, 1);
  EXPECT_EQ(brightness.defaultValue, 128);
  EXPECT_EQ(brightness.value, 128);
  const CameraControl exposure = listed("auto_exposure");
  EXPECT_EQ(exposure.type, "menu");
  EXPECT_EQ(exposure.value, 3);
  // The pairs are spelled out because ElementsAre cannot deduce a type from a braced list.
  EXPECT_THAT(exposure.menu, ElementsAre(std::pair<std::int64_t, std::string>{1, "Manual Mode"},
                                         std::pair<std::int64_t, std::string>{3, "Aperture Priority Mode"}));
  EXPECT_THAT(exposure.flags, ElementsAre("update"));
  // Inactive because auto_exposure is still at 3, its default; the next test switches it to 1 and
  // finds this flag gone.
  EXPECT_THAT(listed("exposure_time_absolute").flags, ElementsAre("inactive"));
  EXPECT_THAT(listed("privacy").flags, ElementsAre("read-only", "volatile"));
  EXPECT_EQ(listed("focus_automatic_continuous").type, "bool");
}

// In the order given, each checked against the camera as the ones before left it: manual mode
// first makes the exposure time active. What was set is what a new descriptor reads.
TEST_F(EmulatedCamera, SetsInOrderAndReadsBack) {
  // Swapping the first two settings would make the call fail, because the exposure time is
  // inactive until manual mode is set.
  Result<std::vector<CameraControl>> set =
      apply({{"auto_exposure", "Manual Mode"}, {"exposure_time_absolute", "500"}, {"brightness", "60"}});
  ASSERT_TRUE(set.ok()) << set.error().text();
  // A menu control is described by the number that was set, followed by the entry's name, even
  // though the setting was given by name.
  EXPECT_EQ(describeSet(set.value()), "auto_exposure=1 (Manual Mode), exposure_time_absolute=500, brightness=60");
  open();
  EXPECT_EQ(listed("auto_exposure").value, 1);
  EXPECT_EQ(listed("exposure_time_absolute").value, 500);
  EXPECT_TRUE(listed("exposure_time_absolute").flags.empty());
  EXPECT_EQ(listed("brightness").value, 60);
}

// A refusal names the setting and what the control takes; the camera is left as it was.
TEST_F(EmulatedCamera, RefusesWhatTheCameraWouldClampOrIgnore) {
  struct Case {
    ControlSetting setting;
    const char* text;
  };
  for (const Case& c : {
           Case{{"brightness", "256"}, "brightness=256: out of range: brightness is int min=0 max=255 step=1 default=128"},
           Case{{"focus", "1"}, "focus=1: no such control; the camera has brightness, contrast, auto_exposure, "
                                "exposure_time_absolute, focus_automatic_continuous, privacy"},
           Case{{"auto_exposure", "2"}, "auto_exposure=2: not in the menu: auto_exposure is menu: 1 (Manual Mode), "
                                        "3 (Aperture Priority Mode); default=3"},
           Case{{"privacy", "1"}, "privacy=1: read-only: the camera sets privacy itself"},
           Case{{"exposure_time_absolute", "500"}, "exposure_time_absolute=500: inactive: "},
       }) {
    // A valid setting goes first, so the error must pick out the second of the list by its name
    // and value.
    Result<std::vector<CameraControl>> set = apply({{"contrast", "10"}, c.setting});
    ASSERT_FALSE(set.ok()) << c.setting.name;
    EXPECT_THAT(set.error().text(), ::testing::StartsWith(c.text));
    EXPECT_TRUE(isControlRefusal(set.error())) << set.error().text();
  }
  // The 256 above was refused and not cut to the maximum, so brightness still has its default.
  EXPECT_EQ(listed("brightness").value, 128) << "clamped to 255 after all";
  EXPECT_EQ(listed("exposure_time_absolute").value, 250);
}

// A device that fails while a control is set is not a refusal: its errno is at the root.
TEST_F(EmulatedCamera, ADeviceFailureKeepsItsErrno) {
  ::setenv("FAKECAM_FAIL", "s_ext_ctrls:EIO", 1);
  // SetUp opened the device before the failure was configured, so it takes a new open() for the
  // emulator to see it.
  open();
  // 60 is within brightness's range, so the value check passes and the error comes from the
  // request to the device.
  Result<std::vector<CameraControl>> set = apply({{"brightness", "60"}});
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().is(EIO)) << set.error().text();
  EXPECT_FALSE(isControlRefusal(set.error()));
  // The match stops before the system's wording for the errno, which the check for EIO covers.
  EXPECT_THAT(set.error().text(), HasSubstr("brightness=60: VIDIOC_S_EXT_CTRLS: "));
}

}  // namespace
}  // namespace camstream
