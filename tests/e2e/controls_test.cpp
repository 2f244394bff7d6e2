// --control NAME=VALUE against the emulated camera, whose control values live in a file of the
// test's own (FAKECAM_CONTROLS), so that a real v4l2-ctl started beside the service reads what
// the service set: menus by name and by number, each setting in the order given; what the camera
// refuses ends start-up with status 1 and one line naming the control and what it takes, before
// the device is reported or the port opened; and with --persistent the controls are set again on
// the camera that comes back after an unplug, which comes back at its defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "log_messages.hpp"
#include "service_process.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;

// The camera's control values, shared by the service and every v4l2-ctl of the test.
class SharedControls {
 public:
  std::map<std::string, std::string> env() const { return {{"FAKECAM_CONTROLS", scratch_.path() + "/controls"}}; }

  // What v4l2-ctl --get-ctrl prints for `names` ("brightness,auto_exposure"), as a separate
  // process under the emulated camera.
  std::string get(const std::string& names) const {
    testing::ProcessOptions options{.env = env(), .withoutInherited = {"LD_PRELOAD", "FAKECAM_*"}};
    options.env["LD_PRELOAD"] = fakecamLibrary();
    testing::Finished run = testing::runToEnd({"v4l2-ctl", "-d", "/dev/video0", "--get-ctrl", names}, 20s, options);
    EXPECT_EQ(run.status, 0) << run.errors;
    return run.output;
  }

 private:
  testing::ScratchDirectory scratch_{"camstream-controls"};
};

std::vector<std::string> messages(const std::string& log) { return logMessages(log); }

std::size_t countStartingWith(const std::string& log, const std::string& prefix) {
  std::size_t count = 0;
  for (const std::string& message : messages(log)) count += message.starts_with(prefix) ? 1 : 0;
  return count;
}

struct SetCase {
  const char* label;
  std::vector<std::string> args;
  const char* names;      // for v4l2-ctl --get-ctrl
  const char* readBack;   // what it prints
  const char* logLine;    // the service's line
};

void PrintTo(const SetCase& c, std::ostream* out) { *out << c.label; }

class ControlsSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(ControlsSet, AreWhatV4l2CtlReadsBack) {
  const SetCase& c = GetParam();
  SharedControls controls;
  std::vector<std::string> args;
  for (const std::string& setting : c.args) {
    args.push_back("--control");
    args.push_back(setting);
  }
  ServiceProcess service({.env = controls.env(), .args = args});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  EXPECT_EQ(controls.get(c.names), c.readBack);
  EXPECT_EQ(countStartingWith(service.stderrText(), c.logLine), 1u) << service.stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ControlsSet,
    ::testing::Values(
        SetCase{"MenuByName",
                {"auto_exposure=Manual Mode", "exposure_time_absolute=400", "brightness=200"},
                "auto_exposure,exposure_time_absolute,brightness",
                // v4l2-ctl prints them class by class, the user controls first.
                "brightness: 200\nauto_exposure: 1 (Manual Mode)\nexposure_time_absolute: 400\n",
                "controls set: auto_exposure=1 (Manual Mode), exposure_time_absolute=400, brightness=200"},
        SetCase{"MenuByNumber",
                {"auto_exposure=1", "focus_automatic_continuous=0"},
                "auto_exposure,focus_automatic_continuous",
                "auto_exposure: 1 (Manual Mode)\nfocus_automatic_continuous: 0\n",
                "controls set: auto_exposure=1 (Manual Mode), focus_automatic_continuous=0"},
        // The name as written in an options file, where a blank would split the value.
        SetCase{"MenuByWrittenName",
                {"auto_exposure=manual_mode", "auto_exposure=aperture_priority_mode", "contrast=0"},
                "auto_exposure,contrast",
                "contrast: 0\nauto_exposure: 3 (Aperture Priority Mode)\n",
                "controls set: auto_exposure=1 (Manual Mode), auto_exposure=3 (Aperture Priority Mode), contrast=0"}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.label); });

// The grey level of the first colour bar (75% white) in a 1080p JPEG; -1 if it does not decode.
int firstBarLuma(const std::string& jpeg) {
  tjhandle decoder = tjInitDecompress();
  std::vector<unsigned char> grey(1920 * 1080);
  const int decoded = tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                                    grey.data(), 1920, 0, 1080, TJPF_GRAY, 0);
  tjDestroy(decoder);
  return decoded == 0 ? grey[std::size_t{1920} * 400 + 100] : -1;
}

// What the camera was told shows in what the viewers get: the emulated camera's brightness
// moves its picture below the strip (the bar at 191 by default).
TEST(ControlsSetPicture, BrightnessShowsInTheSnapshot) {
  SharedControls controls;
  ServiceProcess service({.env = controls.env(), .args = {"--broadcast", "--control", "brightness=40"}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  testing::ScratchDirectory scratch{"camstream-controls-snapshot"};
  const std::string file = scratch.path() + "/snapshot.jpg";
  testing::Finished curl =
      testing::runToEnd({"curl", "-sS", "--max-time", "10", "-o", file, "http://127.0.0.1:9090/snapshot"}, 15s);
  ASSERT_EQ(curl.status, 0) << curl.errors;
  EXPECT_NEAR(firstBarLuma(readFile(file)), 191 - (128 - 40), 6);
}

struct RefusedCase {
  const char* label;
  std::vector<std::string> args;
  const char* line;        // the last message of the log
  const char* brightness;  // what v4l2-ctl reads afterwards
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.label; }

class ControlsRefused : public ::testing::TestWithParam<RefusedCase> {};

// In both modes: --persistent keeps viewers through the camera's trouble, not through a setting
// the camera will never take.
TEST_P(ControlsRefused, EndStartUpWithStatusOneAndOneLine) {
  const RefusedCase& c = GetParam();
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "--persistent" : "default mode");
    SharedControls controls;
    std::vector<std::string> args = c.args;
    if (persistent) args.push_back("--persistent");
    ServiceProcess service({.env = controls.env(), .args = args});
    std::optional<ExitStatus> status = service.waitForExit(15s);
    ASSERT_TRUE(status) << "still running:\n" << service.stderrText();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1) << service.stderrText();
    const std::vector<std::string> logged = messages(service.stderrText());
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), c.line) << service.stderrText();
    EXPECT_EQ(countStartingWith(service.stderrText(), "--control "), 1u) << service.stderrText();
    EXPECT_EQ(service.stdoutText(), "") << "the catalogue comes after the controls";
    EXPECT_THAT(service.stderrText(), ::testing::Not(HasSubstr("starting server")));
    // Never clamped: the settings before the refused one are set, the refused one is not.
    EXPECT_EQ(controls.get("brightness"), c.brightness);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ControlsRefused,
    ::testing::Values(
        RefusedCase{"UnknownName",
                    {"--control", "focus_absolute=20"},
                    "--control focus_absolute=20: no such control; the camera has brightness, contrast, auto_exposure, "
                    "exposure_time_absolute, focus_automatic_continuous, privacy",
                    "brightness: 128\n"},
        RefusedCase{"OutOfRange",
                    {"--control", "brightness=256"},
                    "--control brightness=256: out of range: brightness is int min=0 max=255 step=1 default=128",
                    "brightness: 128\n"},
        RefusedCase{"NotANumber",
                    {"--control", "contrast=high"},
                    "--control contrast=high: not a whole number: contrast is int min=0 max=255 step=1 default=128",
                    "brightness: 128\n"},
        RefusedCase{"MenuEntryTheCameraSkips",
                    {"--control", "auto_exposure=2"},
                    "--control auto_exposure=2: not in the menu: auto_exposure is menu: 1 (Manual Mode), "
                    "3 (Aperture Priority Mode); default=3",
                    "brightness: 128\n"},
        RefusedCase{"ReadOnly",
                    {"--control", "brightness=10", "--control", "privacy=1"},
                    "--control privacy=1: read-only: the camera sets privacy itself", "brightness: 10\n"},
        // Without manual exposure first, the camera would ignore the time it is given.
        RefusedCase{"Inactive",
                    {"--control", "exposure_time_absolute=400"},
                    "--control exposure_time_absolute=400: inactive: the camera sets exposure_time_absolute itself "
                    "while another control is in an automatic mode; set that one first",
                    "brightness: 128\n"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

// The camera unplugged at its frame 30 comes back 3 s later at its defaults; the service sets
// the controls again before it streams from it. --broadcast: capture runs without a viewer.
TEST(ControlsAfterReplug, AreSetAgain) {
  SharedControls controls;
  std::map<std::string, std::string> env = controls.env();
  env["FAKECAM_EVENTS"] = "30:unplug=3";
  ServiceProcess service({.env = env,
                          .args = {"--persistent", "--broadcast", "--control", "auto_exposure=1", "--control",
                                   "brightness=200"}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  EXPECT_EQ(controls.get("brightness,auto_exposure"), "brightness: 200\nauto_exposure: 1 (Manual Mode)\n");
  ASSERT_TRUE(service.waitForStderr("camera lost: ", 15s)) << service.stderrText();
  // The camera is away (for another v4l2-ctl it is there, as first plugged in): at its defaults.
  EXPECT_EQ(controls.get("brightness,auto_exposure"), "brightness: 128\nauto_exposure: 3 (Aperture Priority Mode)\n");
  ASSERT_TRUE(service.waitForStderr("camera back after ", 15s)) << service.stderrText();
  EXPECT_EQ(controls.get("brightness,auto_exposure"), "brightness: 200\nauto_exposure: 1 (Manual Mode)\n");
  EXPECT_EQ(countStartingWith(service.stderrText(), "controls set: auto_exposure=1 (Manual Mode), brightness=200"), 2u)
      << service.stderrText();
}

}  // namespace
}  // namespace camstream::e2e
