// The start-up sequence of the real binary under the emulated camera.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "service_process.hpp"
#include "stream_viewer.hpp"

namespace camstream::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The log lines without their "YYYY/MM/DD HH:MM:SS " stamps, which are checked here too.
std::vector<std::string> messages(const std::string& log) {
  // Compiled once and kept, as building a std::regex is costly. The only group holds the message
  // after the stamp.
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // For a last line without a newline, end is npos and the length reaches past the text, so
    // substr takes all that is left.
    std::string line = log.substr(start, end - start);
    std::smatch match;
    // An unstamped line is kept and marked, so that it fails a comparison with the expected
    // message instead of vanishing.
    out.push_back(std::regex_match(line, match, stamped) ? match[1].str() : "UNSTAMPED: " + line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

const char* const kCurrentFormat =
    "Current format: Motion-JPEG [1920x1080]; field=any; bytes per line=0; size image=0; "
    "colorspace=Default; YCbCr=Default; Quant=Default; XferFunc=Default";

// ElementsAre fixes the number of lines as well as their order, so one extra line on standard
// error fails the test.
TEST(Startup, LogsTheDeviceReportInOrderThenServes) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  EXPECT_THAT(messages(service.stderrText()),
              ElementsAre("device [/dev/video0] opened", MatchesRegex("device info: driver: .+; card: .+; bus info: .+"),
                          kCurrentFormat, "device capture started (buffer size set 8)",
                          "starting server on port :9090"));
}

// One grant lies below the 8 buffers asked for by default and one above, so a service that merely
// repeated its own request would fail both.
TEST(Startup, ReportsTheBufferCountTheDriverGranted) {
  for (const char* granted : {"3", "32"}) {
    ServiceProcess service({.env = {{"FAKECAM_BUFFERS", granted}, {"FAKECAM_ONLY", "camstream"}}});
    ASSERT_TRUE(service.waitForPort()) << service.stderrText();
    // The closing parenthesis belongs to the match: without it a count of 3 would also be found in
    // 32.
    EXPECT_THAT(service.stderrText(), HasSubstr(std::string("device capture started (buffer size set ") + granted + ")\n"));
  }
}

TEST(Startup, TakenPortEndsTheProcessAfterTheWholeReport) {
  // Somebody else already listens on 9090 in this namespace.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address is INADDR_ANY, so the blocker holds the port on every IPv4 address of the
  // namespace.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9090);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ServiceProcess service;
  // The blocker stays open until the service has ended; closed earlier, it could free the port in
  // time for the service to bind it.
  auto status = service.waitForExit(10s);
  ::close(blocker);
  ASSERT_TRUE(status.has_value()) << service.stderrText();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  std::vector<std::string> lines = messages(service.stderrText());
  // Five lines of the ordinary start-up and the error after them. The assertion also guards the
  // indexing below.
  ASSERT_EQ(lines.size(), 6u) << service.stderrText();
  EXPECT_EQ(lines[4], "starting server on port :9090");
  EXPECT_THAT(lines[5], HasSubstr("Address already in use"));
}

TEST(Startup, CameraFailureWhileStreamingIsFatal) {
  // The camera disappears at the 20th frame: the service must say so and
  // end with status 1 (its supervisor restarts it), not spin or hang.
  ServiceProcess service({.env = {{"FAKECAM_EVENTS", "20:unplug"}, {"FAKECAM_ONLY", "camstream"}}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  // Read on: a viewer that stops reading holds up the camera once the frame queue is full, and
  // the 20th frame would never come.
  ASSERT_TRUE(viewer.readHead(10s));
  for (int parts = 0; parts < 40 && viewer.nextPart(10s); ++parts) {
  }
  auto status = service.waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << service.stderrText();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_THAT(messages(service.stderrText()).back(), HasSubstr("stream capture: "));
}

}  // namespace
}  // namespace camstream::e2e
