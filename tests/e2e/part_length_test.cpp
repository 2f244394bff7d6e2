// Part lengths (--part-length) in the real binary: every part's header block states the exact
// length of its frame, with each frame to one viewer and with --broadcast, and the layout is
// otherwise the one without lengths. And in every mode a frame leaves together with what follows
// it, so that a viewer can show it without waiting for the next frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame_record.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"

namespace camstream::e2e {
namespace {

using ::testing::MatchesRegex;

struct Mode {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class PartLayout : public ::testing::TestWithParam<Mode> {
 protected:
  void start(std::map<std::string, std::string> env, const std::vector<std::string>& args) {
    service_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{.env = record_.serviceEnv(env), .args = args});
    ASSERT_TRUE(service_->waitForPort()) << service_->stderrText();
    viewer_ = std::make_unique<StreamViewer>();
    ASSERT_TRUE(viewer_->get());
    std::optional<ResponseHead> head = viewer_->readHead(10s);
    ASSERT_TRUE(head) << service_->stderrText();
    EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
    EXPECT_THAT(head->headers["content-type"],
                MatchesRegex("multipart/x-mixed-replace; boundary=[0-9a-f]{60}"));
  }

  bool partLength() const {
    const std::vector<std::string>& args = GetParam().args;
    return std::find(args.begin(), args.end(), "--part-length") != args.end();
  }

  FrameRecord record_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<StreamViewer> viewer_;  // once the service listens
};

// The delimiter line of a part: the first of a stream without the CR LF that ends a part before.
std::string delimiter(const std::string& boundary, bool first) {
  return (first ? "--" : "\r\n--") + boundary + "\r\n";
}

using PartLength = PartLayout;

TEST_P(PartLength, EveryPartStatesTheExactLengthOfItsFrame) {
  // 200 parts in a second, of pictures drawn afresh, each of its own size. A finite rate: a camera
  // that never lets the capture task wait leaves the service's loop little time for the viewer.
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--size", "640x480"});
  start({{"FAKECAM_FPS", "200"}}, args);
  std::set<std::size_t> lengths;
  for (int i = 0; i < 200; ++i) {
    std::optional<Part> part = viewer_->nextPart(5s);
    ASSERT_TRUE(part) << "part " << i << "\n" << service_->stderrText();
    // The header block as before, with the length after the type.
    EXPECT_EQ(part->header, delimiter(viewer_->boundary(), i == 0) +
                                "Content-Type: image/jpeg\r\nContent-Length: " +
                                std::to_string(part->body.size()) + "\r\n\r\n")
        << "part " << i;
    ASSERT_TRUE(record_.isCapturedFrame(*part)) << "part " << i << " seq " << part->seq;
    lengths.insert(part->body.size());
  }
  EXPECT_GT(lengths.size(), 1u) << "every frame had the same length: the check proves little";
}

INSTANTIATE_TEST_SUITE_P(Modes, PartLength,
                         ::testing::Values(Mode{"EachFrameToOneViewer", {"--part-length"}},
                                           Mode{"Broadcast", {"--part-length", "--broadcast"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The camera stalls after frame kStallAt - 1: what a viewer holds then is all that left with it.
constexpr std::uint64_t kStallAt = 15;

using PartDelivery = PartLayout;

TEST_P(PartDelivery, EachFrameLeavesWithTheNextDelimiterAndWithoutLengthsTheNextHeaderToo) {
  start({{"FAKECAM_EVENTS", std::to_string(kStallAt) + ":stall=2"}}, GetParam().args);
  std::optional<Part> part = readUntilSeq(*viewer_, kStallAt - 1);
  ASSERT_TRUE(part) << service_->stderrText();
  ASSERT_EQ(part->seq, kStallAt - 1);
  // With lengths the next part's header lines cannot leave before its frame is known.
  const std::string follows =
      delimiter(viewer_->boundary(), false) + (partLength() ? "" : "Content-Type: image/jpeg\r\n\r\n");
  EXPECT_EQ(viewer_->readBytes(follows.size(), 1s), follows);
  EXPECT_EQ(viewer_->readBytes(1, 300ms), "") << "more than that came before the next frame";
  ASSERT_FALSE(record_.holds(kStallAt)) << "the stall was over before the check ended";
}

INSTANTIATE_TEST_SUITE_P(Modes, PartDelivery,
                         ::testing::Values(Mode{"EachFrameToOneViewer", {}},
                                           Mode{"Broadcast", {"--broadcast"}},
                                           Mode{"EachFrameToOneViewerWithLengths", {"--part-length"}},
                                           Mode{"BroadcastWithLengths", {"--broadcast", "--part-length"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camstream::e2e
