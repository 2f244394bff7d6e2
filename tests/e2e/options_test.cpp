// The command line of the real binary under the emulated camera: each option
// reaches its step of the start-up, and a bad command line ends the process
// before the device or v4l2-ctl is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A v4l2-ctl in front of the real one that writes down how it was called.
class RecordingTool {
 public:
  RecordingTool() {
    std::ofstream(tool()) << "#!/bin/sh\necho \"$@\" >> '" << calls() << "'\nexec /usr/bin/v4l2-ctl \"$@\"\n";
    ::chmod(tool().c_str(), 0755);
  }
  std::string path() const { return directory_.path() + ":/usr/bin:/bin"; }
  std::string calls() const { return directory_.path() + "/calls"; }

 private:
  std::string tool() const { return directory_.path() + "/v4l2-ctl"; }
  testing::ScratchDirectory directory_{"camstream-tool"};
};

TEST(StartupOptions, DeviceOnAnotherPathIsProbedListedOpenedAndLogged) {
  const std::string device = "/dev/v4l/by-id/usb-fakecam_virtual_webcam-video-index0";
  RecordingTool tool;
  testing::ScratchDirectory scratch;
  const std::string opens = scratch.path() + "/opens";
  // The emulator answers for this path alone: /dev/video0 is no camera now.
  ServiceProcess service(
      {.env = {{"FAKECAM_DEVICE", device}, {"FAKECAM_OPEN_LOG", opens}, {"PATH", tool.path()}},
       .args = {"--device", device}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  EXPECT_EQ(readFile(tool.calls()), "--device " + device + " --all\n--list-formats-ext -d " + device + "\n");
  EXPECT_THAT(service.stdoutText(), HasSubstr("Format: MJPG\n  Size: 1920x1080\n"));
  EXPECT_THAT(service.stderrText(), HasSubstr(" device [" + device + "] opened\n"));
  // The probe, the camera, the catalogue.
  EXPECT_EQ(readFile(opens), "v4l2-ctl\ncamstream\nv4l2-ctl\n");
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead(10s));
  EXPECT_TRUE(viewer.nextPart(10s)) << service.stderrText();
}

// The camera is asked for what the options say, and without options for
// exactly the former constants (the emulator's trace shows the requests as
// they were made); it reports back what it was given.
TEST(StartupOptions, SizeRateAndBuffersReachTheCamera) {
  struct Case {
    std::vector<std::string> args;
    const char* size;
    const char* interval;  // seconds per frame
    const char* buffers;
  };
  const Case cases[] = {
      {{}, "1920x1080", "1/30", "8"},
      {{"--size", "640x480", "--fps", "15", "--buffers", "4"}, "640x480", "1/15", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServiceProcess service({.env = {{"FAKECAM_TRACE", "1"}, {"FAKECAM_ONLY", "camstream"}}, .args = c.args});
    ASSERT_TRUE(service.waitForPort()) << service.stderrText();
    const std::string log = service.stderrText();
    const std::string size = c.size, buffers = c.buffers;
    EXPECT_THAT(log, HasSubstr(" s_fmt " + size + " MJPG -> ok\n"));
    EXPECT_THAT(log, HasSubstr(std::string(" s_parm ") + c.interval + " -> ok\n"));
    EXPECT_THAT(log, HasSubstr(" reqbufs count=" + buffers + " -> ok\n"));
    EXPECT_THAT(log, HasSubstr(" Current format: Motion-JPEG [" + size + "]; field=any;"));
    EXPECT_THAT(log, HasSubstr(" device capture started (buffer size set " + buffers + ")\n"));
  }
}

// Without --listen every address is served, IPv6 as well as IPv4, not
// loopback alone.
TEST(StartupOptions, WithoutListenEveryAddressIsServed) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  EXPECT_THAT(service.stderrText(), HasSubstr(" starting server on port :9090\n"));
  for (const char* address : {"127.0.0.1", "127.0.0.2", "::1"})
    EXPECT_TRUE(canConnect(address, 9090)) << address;
}

TEST(StartupOptions, ListenServesOnTheChosenAddressAlone) {
  struct Case {
    const char* listen;
    const char* address;
    std::uint16_t port;
    std::vector<const char*> refused;  // where the same port must not answer
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, {"127.0.0.2", "::1"}},
      {"[::1]:8081", "::1", 8081, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    ServiceProcess service({.args = {"--listen", c.listen}});
    ASSERT_TRUE(service.waitForPort(c.address, c.port)) << service.stderrText();
    EXPECT_THAT(service.stderrText(), HasSubstr(std::string(" starting server on port ") + c.listen + "\n"));
    for (const char* other : c.refused) EXPECT_FALSE(canConnect(other, c.port)) << other;
    for (const char* any : {"127.0.0.1", "::1"}) EXPECT_FALSE(canConnect(any, 9090)) << any;
  }
  // A real viewer gets the stream on the chosen port.
  ServiceProcess service({.args = {"--listen", "127.0.0.1:8082"}});
  ASSERT_TRUE(service.waitForPort("127.0.0.1", 8082)) << service.stderrText();
  StreamViewer viewer(8082);
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead(10s));
  EXPECT_TRUE(viewer.nextPart(10s)) << service.stderrText();
}

TEST(StartupOptions, BadCommandLineExits64BeforeTouchingTheDevice) {
  struct Case {
    std::vector<std::string> args;
    const char* names;  // the option or argument the line must name
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},           {{"--fps"}, "--fps"},
      {{"--fps", "fast"}, "\"fast\""},    {{"--fps", "0"}, "\"0\""},
      {{"--size", "0x480"}, "\"0x480\""}, {{"--listen", ":65536"}, "\":65536\""},
      {{"--buffers", "33"}, "\"33\""},    {{"/dev/video2"}, "/dev/video2"},
      {{"--", "--fps", "5"}, ": -- --fps 5;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ScratchDirectory scratch;
    const std::string opens = scratch.path() + "/opens";
    ServiceProcess service({.env = {{"FAKECAM_OPEN_LOG", opens}}, .args = c.args});
    auto status = service.waitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 64);
    EXPECT_THAT(service.stderrText(), MatchesRegex("camstream: [^\n]+; see camstream --help\n"));
    EXPECT_THAT(service.stderrText(), HasSubstr(c.names));
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(readFile(opens), "") << "the device was opened";
  }
}

TEST(StartupOptions, HelpAndVersionPrintAndExitWithoutTouchingTheDevice) {
  struct Case {
    const char* flag;
    const char* printed;
  };
  const Case cases[] = {{"--help", "Usage: camstream [OPTIONS]"}, {"--version", "camstream "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    testing::ScratchDirectory scratch;
    const std::string opens = scratch.path() + "/opens";
    ServiceProcess service({.env = {{"FAKECAM_OPEN_LOG", opens}}, .args = {c.flag}});
    auto status = service.waitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_THAT(service.stdoutText(), HasSubstr(c.printed));
    EXPECT_EQ(service.stderrText(), "");
    EXPECT_EQ(readFile(opens), "");
  }
}

}  // namespace
}  // namespace camstream::e2e
