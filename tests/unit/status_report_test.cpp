// What --status reports, from the counters of this thread: the frame rate over whole seconds, the
// capture times found again by a frame's bytes, the histograms and the viewers as they come and go,
// and with what further loops told added in.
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

// Exercises the counting types on their own, then the JSON document and the metrics text built
// from them. at() turns plain seconds into a Clock time point, so the rate and stamp tests use
// made-up times and wait for nothing. The document tests create ViewerStatus objects over a
// PeerResponse and never pass them to stateDocument() or metricsText(): being alive is what gets a
// viewer listed. What further loops told is passed in as an argument and merged with this thread's
// own counters. Those counters outlive a single test, so some checks use a baseline or a lower
// bound.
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
  // The average spans the five whole seconds before the current one. Asked at 107.2, these are 102
  // to 106: 30 + 30 + 30 + 0 + 0 frames over 5 seconds give 18. Asked at 106, they are 101 to 105,
  // and the skipped 101 counts as zero: 120 / 5 = 24.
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
    // Frames are one millisecond apart, so 30 of them end at second + 0.029 and none spills into
    // the next second.
    for (const auto& [second, frames] : c.framesInSecond)
      for (int frame = 0; frame < frames; ++frame) window.tick(at(second + frame / 1000.0));
    EXPECT_DOUBLE_EQ(window.perSecond(at(c.askedAt)), c.perSecond);
  }
}

TEST(CaptureStamps, FindTheNewestStampOfTheBytesAndForgetTheOldest) {
  CaptureStamps stamps;
  // Only the addresses of these ints matter: each stands for the place where a frame's bytes lie.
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
  // Sized once, so that every element keeps its own distinct address. After exactly kEntries
  // further stamps b's is gone while the first of the new ones is still found, which pins the
  // capacity from both sides.
  std::vector<int> newer(CaptureStamps::kEntries);
  for (int& frame : newer) stamps.stamp(&frame, at(4));
  EXPECT_FALSE(stamps.capturedAt(&b, found)) << "pushed out by kEntries newer frames";
  EXPECT_TRUE(stamps.capturedAt(&newer.front(), found));
}

TEST(Histogram, PutsEachValueInTheFirstBucketThatHoldsIt) {
  // Upper bounds are inclusive: 0.5 and 1.0 fall in the first bucket, 1.5 in the second, 4.0 in
  // the third, and both 9.0 in the extra one past the last bound. The counts are per bucket here;
  // the metrics text is where they become running totals.
  Histogram<3> histogram{{1, 2, 4}};
  for (double value : {0.5, 1.0, 1.5, 4.0, 9.0, 9.0}) histogram.observe(value);
  EXPECT_THAT(histogram.counts, ::testing::ElementsAre(2, 1, 1, 2));
  EXPECT_EQ(histogram.count, 6u);
  EXPECT_DOUBLE_EQ(histogram.sum, 25.0);
}

// A response that knows its peer, as the server's does.
class PeerResponse final : public ResponseWriter {
 public:
  // An `unsent` of nullopt means the amount is unknown, which the state document shows as null and
  // not as 0.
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
  // Set two seconds back, so that the uptime has a known lower bound without a sleep.
  sources.startedAt = Clock::now() - 2s;
  sources.camera = [] {
    CameraFacts facts;
    facts.device = "/dev/video7";
    facts.fpsAsked = 15;
    return facts;
  };
  const auto state = [&] { return boost::json::parse(stateDocument(sources)).as_object(); };
  // Declared before the viewers made from them, so that the responses are destroyed last.
  PeerResponse first("192.0.2.1:1000", 0), second("[2001:db8::2]:2000", std::nullopt), third("192.0.2.3:3000", 512);
  auto one = std::make_unique<ViewerStatus>(first);
  auto two = std::make_unique<ViewerStatus>(second);
  {
    // Lives only to the end of this block, so the newest viewer is gone before the oldest is
    // reset.
    ViewerStatus three(third);
    int frame = 0;
    two->partBegun(&frame, 1000);
    two->partBegun(&frame, 500);
    two->skipped(3);
    const boost::json::object all = state();
    EXPECT_THAT(addressesIn(all), ::testing::ElementsAre("192.0.2.1:1000", "[2001:db8::2]:2000", "192.0.2.3:3000"));
    // Index 1 is `second`, the only viewer with parts: 1000 + 500 bytes over two parts, and 3
    // frames skipped.
    const boost::json::value& counted = all.at("viewers").at("each").at(1);
    EXPECT_EQ(counted.at("frames_sent").to_number<int>(), 2);
    EXPECT_EQ(counted.at("bytes").to_number<int>(), 1500);
    EXPECT_EQ(counted.at("frames_skipped").to_number<int>(), 3);
    EXPECT_TRUE(counted.at("unsent_bytes").is_null());
    EXPECT_EQ(all.at("viewers").at("each").at(2).at("unsent_bytes").to_number<int>(), 512);
    EXPECT_EQ(all.at("version").as_string(), "9.9.9");
    EXPECT_GE(all.at("uptime_seconds").to_number<double>(), 2.0);
    EXPECT_EQ(all.at("camera").at("device").as_string(), "/dev/video7");
    // The camera callback sets only the device and the asked rate; a driver left unset comes out
    // as null.
    EXPECT_TRUE(all.at("camera").at("driver").is_null());
    EXPECT_EQ(all.at("mode").as_string(), "dealt");
  }
  one.reset();  // the oldest and the newest leave: the list closes up around the one left
  EXPECT_THAT(addressesIn(state()), ::testing::ElementsAre("[2001:db8::2]:2000"));
  two.reset();
  // With nobody watching, `each` is still present as an empty array, so a reader need not handle a
  // missing field.
  EXPECT_EQ(state().at("viewers").at("count").to_number<int>(), 0);
  EXPECT_TRUE(state().at("viewers").at("each").as_array().empty());
}

// Viewers of further loops are merged with this loop's, oldest first, each with its loop; a loop
// that did not answer is null in per_loop. Without further loops neither field is there.
TEST(StateDocument, WithFurtherLoopsListsEveryLoopsViewersOldestFirstWithTheirLoop) {
  StatusSources sources;
  PeerResponse own("192.0.2.1:1000", 0);
  const ViewerStatus watching(own);
  // Taken right after this loop's own viewer began, so the offsets of 5 seconds below put one
  // further viewer clearly before it and one clearly after.
  const auto since = std::chrono::system_clock::now();
  FurtherLoops further;
  further.viewers.push_back(std::vector<ViewerFacts>{{"192.0.2.8:8000", since - 5s, 40, 2, 4000, 16},
                                                    {"192.0.2.9:9000", since + 5s, 1, 0, 100, std::nullopt}});
  // An empty optional is a loop that gave no answer, unlike an empty list, which is an answer with
  // no viewers.
  further.viewers.push_back(std::nullopt);
  further.counted.framesUnencoded = 3;

  const boost::json::object spread = boost::json::parse(stateDocument(sources, further)).as_object();
  EXPECT_THAT(addressesIn(spread), ::testing::ElementsAre("192.0.2.8:8000", "192.0.2.1:1000", "192.0.2.9:9000"));
  const boost::json::object& listed = spread.at("viewers").as_object();
  EXPECT_EQ(listed.at("count").to_number<int>(), 3);
  // Position is the loop's number: 0 is this loop with its one viewer, 1 the loop that told of
  // two, 2 the silent one. The total of 3 leaves the silent loop out.
  EXPECT_EQ(boost::json::serialize(listed.at("per_loop")), "[1,2,null]");
  const boost::json::array& each = listed.at("each").as_array();
  EXPECT_EQ(each.at(0).at("loop").to_number<int>(), 1);
  EXPECT_EQ(each.at(0).at("frames_sent").to_number<int>(), 40);
  EXPECT_EQ(each.at(0).at("unsent_bytes").to_number<int>(), 16);
  EXPECT_EQ(each.at(1).at("loop").to_number<int>(), 0);
  EXPECT_TRUE(each.at(2).at("unsent_bytes").is_null());
  // A lower bound, because this thread's own count is added to the 3 and may not be zero.
  EXPECT_GE(spread.at("camera").at("frames").at("unencoded").to_number<int>(), 3);

  const boost::json::object alone = boost::json::parse(stateDocument(sources)).as_object();
  EXPECT_FALSE(alone.at("viewers").as_object().contains("per_loop"));
  EXPECT_FALSE(alone.at("viewers").at("each").at(0).as_object().contains("loop"));
}

TEST(MetricsText, AddsWhatFurtherLoopsToldAndHowManyDidNotAnswer) {
  StatusSources sources;
  PeerResponse own("192.0.2.1:1000", 0);
  const ViewerStatus watching(own);
  // Read before the text is made, so the expected total is right whatever this thread has counted
  // so far.
  const std::uint64_t sentHere = counters.framesSent;
  FurtherLoops further;
  further.viewers.push_back(std::vector<ViewerFacts>{{"192.0.2.8:8000", {}, 40, 0, 4000, 0}, {"192.0.2.9:9000", {}, 2, 0, 20, 0}});
  further.viewers.push_back(std::nullopt);
  further.viewers.push_back(std::vector<ViewerFacts>{});
  further.counted.framesSent = 42;
  // Goes into the further loops' histogram, not into this thread's `counters`.
  further.counted.firstByteSeconds.observe(0.001);
  const std::string text = metricsText(sources, further);
  // The line breaks on both sides pin the whole sample line, so a longer number or a HELP or TYPE
  // line cannot match.
  EXPECT_THAT(text, HasSubstr("\ncamstream_frames_sent_total " + std::to_string(sentHere + 42) + "\n"));
  // One viewer here plus 2, none and 0 from the further loops makes 3. Only the nullopt counts as
  // unanswered; the empty list does not.
  EXPECT_THAT(text, HasSubstr("\ncamstream_viewers 3\n"));
  EXPECT_THAT(text, HasSubstr("\ncamstream_loops_unanswered 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE camstream_loops_unanswered gauge\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE camstream_frames_unencoded_total counter\n"));
  EXPECT_THAT(metricsText(sources), ::testing::Not(HasSubstr("camstream_loops_unanswered")));
  EXPECT_THAT(metricsText(sources), HasSubstr("\ncamstream_viewers 1\n"));
}

TEST(MetricsText, HistogramBucketsAddUpAndEveryCounterHasItsType) {
  // The exact totals below hold only if nothing earlier on this thread has recorded a first-byte
  // time or a displaced refusal.
  counters.firstByteSeconds.observe(0.0002);
  counters.firstByteSeconds.observe(0.003);
  counters.firstByteSeconds.observe(9);
  counters.refused(Refusal::Displaced);
  StatusSources sources;
  sources.version = "1.2.3";
  sources.broadcast = true;
  const std::string text = metricsText(sources);
  // Each bucket includes those below it: 0.0002 is within 0.0005, 0.003 joins it by 0.005, and 9
  // lies past 2.5, so only +Inf reaches 3, the same as the count.
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_bucket{le=\"0.0005\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_bucket{le=\"0.005\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_bucket{le=\"2.5\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_bucket{le=\"+Inf\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("camstream_first_byte_seconds_count 3\n"));
  EXPECT_THAT(text, HasSubstr("camstream_connections_refused_total{reason=\"displaced\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("camstream_build_info{version=\"1.2.3\",mode=\"broadcast\"} 1\n"));
  // This test supplies no frame, so there is no age to give, and NaN keeps that apart from an age
  // of zero.
  EXPECT_THAT(text, HasSubstr("camstream_newest_frame_age_seconds NaN\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE camstream_frames_sent_total counter\n"));
  // The Prometheus text format requires the last line to end with a line feed too.
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace camstream::status
