// Camera faults through the emulator: interrupted requests, error-flagged and empty buffers,
// stalls, an unplug mid-stream, and drivers that grant fewer or more buffers than asked for.
// Whatever the camera does, a viewer gets only whole, byte-exact frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "load_support.hpp"

namespace camstream::load {
namespace {

using ::testing::HasSubstr;

int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct BufferFault {
  const char* name;
  const char* events;
  int emptyFrames;  // error-flagged buffers become empty frames too
};

void PrintTo(const BufferFault& fault, std::ostream* out) { *out << fault.events; }

class BufferFaults : public ::testing::TestWithParam<BufferFault> {};

TEST_P(BufferFaults, ViewerGetsEveryGoodFrameAndEachBadOneIsSkipped) {
  RecordedService service(Env{{"FAKECAM_EVENTS", GetParam().events}});
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  service.expectViewerGetsExactFrames(30);
  EXPECT_EQ(countOf(service.process().stderrText(), "skipping empty frame"), GetParam().emptyFrames)
      << service.process().stderrText();
}

INSTANTIATE_TEST_SUITE_P(Camera, BufferFaults,
                         ::testing::Values(BufferFault{"ErrorFlagged", "3:error,4:error,9:error", 3},
                                           BufferFault{"Empty", "2:empty,7:empty", 2},
                                           BufferFault{"Mixed", "0:empty,1:error,5:empty,6:error", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Camera, InterruptedRequestsAreRetried) {
  RecordedService service(Env{{"FAKECAM_EINTR", "3"}});  // every third ioctl fails with EINTR
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  service.expectViewerGetsExactFrames(60);
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

class Stalls : public ::testing::TestWithParam<int> {};

// During a stall the stream waits without spinning, and carries on when the camera does.
TEST_P(Stalls, StreamResumesAfterTheCameraStalls) {
  const int seconds = GetParam();
  RecordedService service(Env{{"FAKECAM_EVENTS", "15:stall=" + std::to_string(seconds)}});
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  double cpuBefore = 0;
  for (int i = 0; i < 40; ++i) {
    // The frames up to the stall are queued already; the one after it comes only after the stall.
    auto part = viewer.nextPart(std::chrono::seconds(seconds + 10));
    ASSERT_TRUE(part) << "part " << i << "\n" << service.process().stderrText();
    EXPECT_TRUE(service.isCapturedFrame(*part)) << "seq " << part->seq;
    if (part->seq == 10) cpuBefore = usageOf(service.pid())->cpuSeconds;
    if (part->seq == 16) {
      // Well under the stall: a capture loop that polled the device without waiting would burn it.
      EXPECT_LT(usageOf(service.pid())->cpuSeconds - cpuBefore, seconds * 0.3) << "spins while stalled";
    }
  }
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(Camera, Stalls, ::testing::Values(3, 10),
                         [](const auto& info) { return std::to_string(info.param) + "s"; });

TEST(Camera, UnplugMidStreamIsFatalWithinThreeSeconds) {
  RecordedService service(Env{{"FAKECAM_EVENTS", "20:unplug"}});
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  // The frames before the unplug arrive whole; then the process ends.
  for (std::uint64_t seq = 0; seq < 19; ++seq) {
    auto part = viewer.nextPart(10s);
    ASSERT_TRUE(part) << service.process().stderrText();
    EXPECT_TRUE(service.isCapturedFrame(*part));
  }
  auto status = service.process().waitForExit(3s);
  ASSERT_TRUE(status.has_value()) << "still running 3 s after the unplug\n" << service.process().stderrText();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_THAT(service.process().stderrText(), HasSubstr("stream capture: "));
}

class BufferGrants : public ::testing::TestWithParam<int> {};

TEST_P(BufferGrants, StreamsWithWhateverTheDriverGrants) {
  const std::string granted = std::to_string(GetParam());
  RecordedService service(Env{{"FAKECAM_BUFFERS", granted}});
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  EXPECT_THAT(service.process().stderrText(),
              HasSubstr("device capture started (buffer size set " + granted + ")"));
  service.expectViewerGetsExactFrames(40);
}

INSTANTIATE_TEST_SUITE_P(Camera, BufferGrants, ::testing::Values(2, 32),
                         [](const auto& info) { return std::to_string(info.param) + "Buffers"; });

}  // namespace
}  // namespace camstream::load
