// The relay across a gap of the camera: camstream --persistent keeps the bridge's one response
// going through the placeholders, so the bridge never ends, nginx's HLS output carries on, and a
// viewer that decodes it sees the camera's frames, the placeholder (no frame number in it), and
// the camera's new stream, whose numbers start again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "relay_harness.hpp"
#include "service_process.hpp"
#include "test_process.hpp"

namespace camstream::relay {
namespace {

constexpr int kWidth = 640;
const std::string kPlaylistUrl = "http://127.0.0.1:" + std::to_string(kHttpPort) + kPlaylistPath;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms))
    if (done()) return true;
  return done();
}

// What a decoding viewer saw, in runs: numbered frames, frames without a number, numbered again.
struct DecodedGap {
  std::size_t before = 0, unnumbered = 0, after = 0;
  std::uint32_t lastBefore = 0, firstAfter = 0;
};

// The frames up to the first numbered one after a run of unnumbered ones; nullopt before that.
std::optional<DecodedGap> gapIn(const std::vector<Decoder::Frame>& frames) {
  DecodedGap gap;
  for (const Decoder::Frame& frame : frames) {
    if (!frame.seq) {
      if (gap.before > 0) ++gap.unnumbered;
      continue;
    }
    if (gap.unnumbered == 0) {
      ++gap.before;
      gap.lastBefore = *frame.seq;
      continue;
    }
    if (gap.after++ == 0) gap.firstAfter = *frame.seq;
  }
  if (gap.after < 30) return std::nullopt;  // a second of the camera again
  return gap;
}

TEST(PersistentRelay, HlsCarriesOnAcrossAGapOfTheCamera) {
  ASSERT_TRUE(testing::onPath("ffmpeg")) << "ffmpeg is not installed (make test installs it)";
  ASSERT_EQ(::access("/usr/sbin/nginx", X_OK), 0) << "nginx is not installed (make test installs it)";
  ASSERT_EQ(::access("/usr/lib/nginx/modules/ngx_rtmp_module.so", R_OK), 0)
      << "libnginx-mod-rtmp is not installed (make test installs it)";
  testing::ScratchDirectory scratch{"camstream-relay-persistent"};
  // The camera waits for its one viewer, the bridge: frame 240 comes 8 s after the bridge starts
  // reading, by when the decoder is watching. Its node is a real file, so that camstream's inotify
  // watch sees it come back 5 s later.
  const std::string node = scratch.path() + "/video0";
  e2e::ServiceProcess camstream({.env = {{"FAKECAM_NODE_DIR", scratch.path()},
                                         {"FAKECAM_DEVICE", node},
                                         {"FAKECAM_EVENTS", "240:unplug=5"},
                                         {"FAKECAM_ONLY", "camstream"}},
                                 .args = {"--persistent", "--size", std::to_string(kWidth) + "x480", "--device", node}});
  ASSERT_TRUE(camstream.waitForPort(20s)) << camstream.stderrText();
  Nginx nginx;
  ASSERT_TRUE(nginx.waitUntilServing(20s)) << nginx.describe();
  testing::TestProcess bridge(bridgeCommand(), bridgeOptions());
  ASSERT_TRUE(bridge.started()) << bridge.describe();
  ASSERT_TRUE(waitFor([] { return httpGet(kHttpPort, kPlaylistPath).status == 200; }, 20s)) << bridge.describe();
  SegmentFetcher fetcher;
  Decoder decoder(kPlaylistUrl, kWidth);

  std::optional<DecodedGap> gap;
  waitFor([&] { return (gap = gapIn(decoder.frames())).has_value(); }, 40s);
  fetcher.stop();
  ASSERT_TRUE(gap) << "no numbered frames after unnumbered ones\n" << decoder.describe() << "\n" << camstream.stderrText();
  std::printf("decoded across the gap: %zu numbered frames up to %u, %zu without a number, %zu from %u on\n",
              gap->before, gap->lastBefore, gap->unnumbered, gap->after, gap->firstAfter);
  EXPECT_EQ(gap->lastBefore, 239u) << "the decoder saw the camera up to its unplug";
  EXPECT_GE(gap->unnumbered, 3u) << "a placeholder a second for 5 s";
  EXPECT_LT(gap->firstAfter, 30u) << "the new stream's frames";
  EXPECT_TRUE(bridge.running()) << "the bridge ended\n" << bridge.describe();
  EXPECT_EQ(establishedConnections(9090), 1) << "connections to camstream";
  const SegmentFetcher::Log log = fetcher.log();
  EXPECT_TRUE(log.problems.empty()) << log.problems.front();
  EXPECT_GE(log.segments.size(), 10u);
  for (std::size_t i = 1; i < log.segments.size(); ++i)
    EXPECT_LE(log.segments[i].fetchedAt - log.segments[i - 1].fetchedAt, 3s) << "segment " << log.segments[i].number;
}

}  // namespace
}  // namespace camstream::relay
