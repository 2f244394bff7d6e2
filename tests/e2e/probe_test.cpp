// What the service learns from v4l2-ctl before it touches the camera: the
// capture-capability probe and the format catalogue on standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "service_process.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A directory that holds a stub v4l2-ctl, to be the service's whole PATH.
class StubTool {
 public:
  // mkdtemp fills in the X's in place, so the pattern has to be a writable array. An empty script
  // leaves the directory empty, so a search of this PATH finds no v4l2-ctl.
  explicit StubTool(const std::string& script) {
    char pattern[] = "/tmp/camstream-stub-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    if (script.empty()) return;  // no tool at all
    std::string tool = dir_ + "/v4l2-ctl";
    // The temporary stream closes at the end of this statement, so the script is complete, with no
    // writer left on it, before it is made executable and run. The interpreter has an absolute
    // path because the service's PATH may hold nothing but this directory.
    std::ofstream(tool) << "#!/bin/sh\n" << script;
    ::chmod(tool.c_str(), 0755);
  }
  // Removes whatever the test or the stub left beside the tool too, such as the open log or the
  // list of calls. A failure is added without ending the test, since a destructor cannot use
  // ASSERT.
  ~StubTool() {
    std::string cleanup = "rm -rf '" + dir_ + "'";
    if (std::system(cleanup.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Probe, AbortsBeforeOpeningTheDeviceWhenTheToolSaysNo) {
  // After the panic line, the trace a person acts on: the device, the command, the tool's last line.
  const std::string command = "    command: v4l2-ctl --device /dev/video0 --all\n";
  // The last case exits 0 but reports no capture capability. Its final text also shows how the
  // last line is chosen and tidied: the blank lines after it are passed over, the leading tab and
  // the carriage return go, and the escape byte becomes '?', which gives "Status?[1m : ok".
  struct Case {
    const char* name;
    const char* script;
    std::string stderrText;
  } cases[] = {
      {"missing tool", "",
       "panic: failed to execute v4l2-ctl: exec: \"v4l2-ctl\": executable file not found in $PATH\n\n"
       "probing /dev/video0:\n" + command + "    last line of its output: (none)\n"},
      {"tool fails", "echo 'Cannot open device /dev/video0, exiting.' >&2\nexit 3\n",
       "panic: failed to execute v4l2-ctl: exit status 3\n\nprobing /dev/video0:\n" + command +
           "    last line of its output: Cannot open device /dev/video0, exiting.\n"},
      {"not a capture device", "echo 'Device Caps: Video Output'\nprintf '\\tStatus\\033[1m : ok\\r\\n\\n  \\n'\n",
       "panic: target device is not a capture-able device\n\nprobing /dev/video0:\n" + command +
           "    last line of its output: Status?[1m : ok\n"},
  };
  for (const Case& c : cases) {
    // Declared before the service, so it is destroyed after it and the directory outlives the
    // process that uses it.
    StubTool tool(c.script);
    std::string opens = tool.dir() + "/opens";
    ServiceProcess service({.env = {{"PATH", tool.dir()}, {"FAKECAM_OPEN_LOG", opens}}});
    auto status = service.waitForExit(10s);
    // Fatal, because the checks below dereference status.
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_TRUE(status->exited) << c.name;
    EXPECT_EQ(status->code, 2) << c.name;
    EXPECT_EQ(service.stderrText(), c.stderrText) << c.name;
    EXPECT_EQ(service.stdoutText(), "") << c.name;
    EXPECT_EQ(readFile(opens), "") << c.name << ": the device was opened";
  }
}

// Only the command line is quoted, so that it can be pasted into a shell; the "probing" line shows
// the path raw. The apostrophe closes the quoted text, is written as \' and opens it again.
TEST(Probe, TheTraceQuotesADevicePathAsAShellWould) {
  StubTool tool("exit 1\n");
  ServiceProcess service({.env = {{"PATH", tool.dir()}}, .args = {"--device", "/tmp/my camera's node"}});
  auto status = service.waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2);
  EXPECT_THAT(service.stderrText(),
              HasSubstr("\nprobing /tmp/my camera's node:\n"
                        "    command: v4l2-ctl --device '/tmp/my camera'\\''s node' --all\n"));
}

TEST(Probe, ToolArgumentsAreExactlyTheFixedOnes) {
  // Answers the probe, records every call, and lists one format.
  StubTool tool(
      "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
      "case \"$1\" in\n"
      "  --device) echo 'Device Caps: Video Capture' ;;\n"
      "  *) printf \"\\t[0]: 'MJPG' (Motion-JPEG, compressed)\\n\\t\\tSize: Discrete 1920x1080\\n\""
      "; printf \"\\t\\t\\tInterval: Discrete 0.033s (30.000 fps)\\n\" ;;\n"
      "esac\n");
  // The stub calls dirname, hence the system directories; its own directory comes first so that it
  // wins over an installed v4l2-ctl.
  ServiceProcess service({.env = {{"PATH", tool.dir() + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  EXPECT_EQ(readFile(tool.dir() + "/calls"),
            "--device /dev/video0 --all\n--list-formats-ext -d /dev/video0\n");
  EXPECT_EQ(service.stdoutText(), "Format: MJPG\n  Size: 1920x1080\n    FPS: [30]\n");
}

// The probe passes, so the failure comes from the second call. It ends with status 1 and a single
// log line, unlike a failed probe with its status 2 and panic trace.
TEST(Catalogue, AFailingListingIsFatal) {
  StubTool tool(
      "case \"$1\" in\n"
      "  --device) echo 'Video Capture' ;;\n"
      "  *) exit 1 ;;\n"
      "esac\n");
  ServiceProcess service({.env = {{"PATH", tool.dir()}}});
  auto status = service.waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  // MatchesRegex has to match the whole text, so any further output fails the test.
  EXPECT_THAT(service.stderrText(), testing::MatchesRegex("[0-9/]{10} [0-9:]{8} exit status 1\n"));
  EXPECT_EQ(service.stdoutText(), "");
}

TEST(Catalogue, RealToolListsTheCameraThenTheStartupCarriesOn) {
  // The process id keeps test processes that run at the same time from sharing a log.
  std::string opens = "/tmp/camstream-opens-" + std::to_string(::getpid());
  ServiceProcess service({.env = {{"FAKECAM_OPEN_LOG", opens}}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  // The probe's v4l2-ctl, then the service itself, then the catalogue's v4l2-ctl.
  EXPECT_EQ(readFile(opens), "v4l2-ctl\ncamstream\nv4l2-ctl\n");
  ::unlink(opens.c_str());
  // Sizes are not sorted: MJPG starts with its largest and YUYV with its smallest, and the exact
  // text pins that order.
  EXPECT_EQ(service.stdoutText(),
            "Format: MJPG\n"
            "  Size: 1920x1080\n    FPS: [30 15]\n"
            "  Size: 1280x720\n    FPS: [30 15]\n"
            "  Size: 640x480\n    FPS: [30 15]\n"
            "Format: YUYV\n"
            "  Size: 640x480\n    FPS: [30 15]\n"
            "  Size: 1280x720\n    FPS: [10]\n"
            "  Size: 1920x1080\n    FPS: [5]\n");
  // Standard error holds the start-up lines alone (their order is checked in startup_test).
  EXPECT_THAT(service.stderrText(), HasSubstr(" device [/dev/video0] opened\n"));
  EXPECT_THAT(service.stderrText(), testing::EndsWith(" starting server on port :9090\n"));
}

}  // namespace
}  // namespace camstream::e2e
