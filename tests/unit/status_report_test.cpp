// What --status reports, from the counters of this thread: the frame rate over whole seconds, the
// capture times found again by a frame's bytes, the histograms and the viewers as they come and go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "status/service_counters.hpp"
#include "status/status_report.hpp"
#include "status/viewer_status.hpp"

namespace camstream::status {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

Clock::time_point at(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

TEST(RateWindow, CountsTheWholeSecondsBeforeTheCurrentOne) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> framesInSecond;  // second, frames
    double askedAt;
    double perSecond;
  };
  const Case cases[] = {
      {"steady 30 fps", {{100, 30}, {101, 30}, {102, 30}, {103, 30}, {104, 30}, {105, 30}}, 105.5, 30},
      {"the current second does not count yet", {{100, 30}, {101, 30}, {102, 30}, {103, 30}, {104, 30}, {105, 7}}, 105.9, 30},
      {"a stop two seconds ago", {{100, 30}, {101, 30}, {102, 30}, {103, 30}, {104, 30}}, 107.2, 18},
      {"a stop longer than the window", {{100, 30}, {101, 30}}, 140, 0},
      {"a second skipped within the window", {{100, 30}, {102, 30}, {103, 30}, {104, 30}, {105, 30}}, 106, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RateWindow window;
    for (const auto& [second, frames] : c.framesInSecond)
      for (int frame = 0; frame < frames; ++frame) window.tick(at(second + frame / 1000.0));
    EXPECT_DOUBLE_EQ(window.perSecond(at(c.askedAt)), c.perSecond);
  }
}

TEST(CaptureStamps, FindTheNewestStampOfTheBytesAndForgetTheOldest) {
  CaptureStamps stamps;
  int a = 0, b = 0, unknown = 0;
  stamps.stamp(&a, at(1));
  stamps.stamp(&b, at(2));
  stamps.stamp(&a, at(3));  // a's bytes reused by a newer frame
  Clock::time_point found;
  ASSERT_TRUE(stamps.capturedAt(&a, found));
  EXPECT_EQ(found, at(3));
  ASSERT_TRUE(stamps.capturedAt(&b, found));
  EXPECT_EQ(found, at(2));
  EXPECT_FALSE(stamps.capturedAt(&unknown, found));
  std::vector<int> newer(CaptureStamps::kEntries);
  for (int& frame : newer) stamps.stamp(&frame, at(4));
  EXPECT_FALSE(stamps.capturedAt(&b, found)) << "pushed out by kEntries newer frames";
  EXPECT_TRUE(stamps.capturedAt(&newer.front(), found));
}

TEST(Histogram, PutsEachValueInTheFirstBucketThatHoldsIt) {
  Histogram<3> histogram{{1, 2, 4}};
  for (double value : {0.5, 1.0, 1.5, 4.0, 9.0, 9.0}) histogram.observe(value);
  EXPECT_THAT(histogram.counts, ::testing::ElementsAre(2, 1, 1, 2));
  EXPECT_EQ(histogram.count, 6u);
  EXPECT_DOUBLE_EQ(histogram.sum, 25.0);
}

// A response that knows its peer, as the server's does.
class PeerResponse final : public ResponseWriter {
 public:
  PeerResponse(std::string peer, std::optional<std::size_t> unsent) : peer_(std::move(peer)), unsent_(unsent) {}
  void setHeader(std::string_view, std::string_view) override {}
  boost::asio::awaitable<Status> writeHeader(boost::beast::http::status) override { co_return Status::success(); }
  boost::asio::awaitable<Status> write(std::span<const ConstBuffer>) override { co_return Status::success(); }
  std::string peerAddress() const override { return peer_; }
  std::optional<std::size_t> unsentBytes() const override { return unsent_; }

 private:
  std::string peer_;
  std::optional<std::size_t> unsent_;
};

std::vector<std::string> addressesIn(const boost::json::object& state) {
  std::vector<std::string> addresses;
  for (const boost::json::value& viewer : state.at("viewers").at("each").as_array())
    addresses.emplace_back(viewer.at("address").as_string());
  return addresses;
}

TEST(StateDocument, ListsTheViewersWatchingNowOldestFirstWithWhatEachWasSent) {
  StatusSources sources;
  sources.version = "9.9.9";
  sources.startedAt = Clock::now() - 2s;
  sources.camera = [] {
    CameraFacts facts;
    facts.device = "/dev/video7";
    facts.fpsAsked = 15;
    return facts;
  };
  const auto state = [&] { return boost::json::parse(stateDocument(sources)).as_object(); };
  PeerResponse first("192.0.2.1:1000", 0), second("[2001:db8::2]:2000", std::nullopt), third("192.0.2.3:3000", 512);
  auto one = std::make_unique<ViewerStatus>(first);
  auto two = std::make_unique<ViewerStatus>(second);
  {
    ViewerStatus three(third);
    int frame = 0;
    two->partBegun(&frame, 1000);
    two->partBegun(&frame, 500);
    two->skipped(3);
    const boost::json::object all = state();
    EXPECT_THAT(addressesIn(all), ::testing::ElementsAre("192.0.2.1:1000", "[2001:db8::2]:2000", "192.0.2.3:3000"));
    const boost::json::value& counted = all.at("viewers").at("each").at(1);
    EXPECT_EQ(counted.at("frames_sent").to_number<int>(), 2);
    EXPECT_EQ(counted.at("bytes").to_number<int>(), 1500);
    EXPECT_EQ(counted.at("frames_skipped").to_number<int>(), 3);
    EXPECT_TRUE(counted.at("unsent_bytes").is_null());
    EXPECT_EQ(all.at("viewers").at("each").at(2).at("unsent_bytes").to_number<int>(), 512);
    EXPECT_EQ(all.at("version").as_string(), "9.9.9");
    EXPECT_GE(all.at("uptime_seconds").to_number<double>(), 2.0);
    EXPECT_EQ(all.at("camera").at("device").as_string(), "/dev/video7");
    EXPECT_TRUE(all.at("camera").at("driver").is_null());
    EXPECT_EQ(all.at("mode").as_string(), "dealt");
  }
  one.reset();  // the oldest and the newest leave: the list closes up around the one left
  EXPECT_THAT(addressesIn(state()), ::testing::ElementsAre("[2001:db8::2]:2000"));
  two.reset();
  EXPECT_EQ(state().at("viewers").at("count").to_number<int>(), 0);
  EXPECT_TRUE(state().at("viewers").at("each").as_array().empty());
}

TEST(MetricsText, HistogramBucketsAddUpAndEveryCounterHasItsType) {
  counters.firstByteSeconds.observe(0.0002);
  counters.firstByteSeconds.observe(0.003);
  counters.firstByteSeconds.observe(9);
  counters.refused(Refusal::Displaced);
  StatusSources sources;
  sources.version = "1.2.3";
  sources.broadcast = true;
  const std::string text = metricsText(sources);
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_bucket{le=\"0.0005\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_bucket{le=\"0.005\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_bucket{le=\"2.5\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_bucket{le=\"+Inf\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_count 3\n"));
  EXPECT_THAT(text, HasSubstr("camstream_connections_refused_total{reason=\"displaced\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("camstream_build_info{version=\"1.2.3\",mode=\"broadcast\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("camstream_newest_frame_age_seconds NaN\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE camstream_frames_sent_total counter\n"));
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace camstream::status
