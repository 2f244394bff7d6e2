// What the reports of --status gather from further loops: two real loops of a pool, each with
// viewers and counts of its own thread, asked from a first loop on a thread of its own; a loop
// that is stuck is reported within the patience, and its answer that comes late harms nothing.
#include "status/loop_snapshots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/loop_pool.hpp"
#include "http/response_writer.hpp"
#include "status/viewer_status.hpp"

namespace camstream::status {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // for the test's own waits

template <typename Value>
std::optional<Value> within(std::future<Value> result) {
  if (result.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A response that knows its peer, as the server's does.
class PeerResponse final : public ResponseWriter {
 public:
  explicit PeerResponse(std::string peer) : peer_(std::move(peer)) {}
  void setHeader(std::string_view, std::string_view) override {}
  boost::asio::awaitable<Status> writeHeader(boost::beast::http::status) override { co_return Status::success(); }
  boost::asio::awaitable<Status> write(std::span<const ConstBuffer>) override { co_return Status::success(); }
  std::string peerAddress() const override { return peer_; }
  std::optional<std::size_t> unsentBytes() const override { return 7; }

 private:
  std::string peer_;
};

std::vector<std::string> addressesOf(const std::vector<ViewerFacts>& viewers) {
  std::vector<std::string> addresses;
  for (const ViewerFacts& viewer : viewers) addresses.push_back(viewer.address);
  return addresses;
}

class FurtherLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<LoopPool>> started = LoopPool::start(2);
    ASSERT_TRUE(started.ok()) << started.error().text();
    pool_ = std::move(started).value();
    first_ = std::thread([this] { home_.run(); });
  }
  void TearDown() override {
    // The viewers go on the loops whose lists hold them.
    for (std::size_t loop = 0; loop < 2; ++loop)
      EXPECT_TRUE(onLoop(loop, [this, loop] {
        viewers_[loop].clear();
        return true;
      }));
    work_.reset();
    home_.stop();
    first_.join();
    pool_.reset();
  }

  template <typename Step>
  std::optional<std::invoke_result_t<Step>> onLoop(std::size_t loop, Step step) {
    return within(asio::post(pool_->executor(loop), asio::use_future(std::move(step))));
  }
  // A viewer watching on further loop `loop`, sent `parts` parts of `size` bytes.
  void watch(std::size_t loop, const std::string& address, int parts, std::size_t size) {
    ASSERT_TRUE(onLoop(loop, [this, loop, address, parts, size] {
      responses_.push_back(std::make_unique<PeerResponse>(address));
      viewers_[loop].push_back(std::make_unique<ViewerStatus>(*responses_.back()));
      static const int bytes = 0;
      for (int part = 0; part < parts; ++part) viewers_[loop].back()->partBegun(&bytes, size);
      return true;
    }));
  }
  std::vector<asio::any_io_executor> loops() const { return {pool_->executor(0), pool_->executor(1)}; }
  std::optional<FurtherLoops> gather(LoopSnapshots& snapshots) {
    return within(asio::co_spawn(home_, snapshots.gather(), asio::use_future));
  }

  std::unique_ptr<LoopPool> pool_;

 private:
  asio::io_context home_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(home_);
  std::thread first_;
  std::vector<std::unique_ptr<PeerResponse>> responses_;  // touched on one loop at a time, each
  std::vector<std::unique_ptr<ViewerStatus>> viewers_[2];
};

TEST_F(FurtherLoopsTest, EachLoopTellsItsOwnViewersAndCountsOldestFirst) {
  watch(0, "192.0.2.1:1000", 2, 100);
  watch(1, "192.0.2.2:2000", 1, 50);
  watch(1, "[2001:db8::3]:3000", 0, 0);
  ASSERT_TRUE(onLoop(1, [] {
    counters.refused(Refusal::Shortage);
    return true;
  }));
  counters.framesSent += 1000;  // this thread's own: never a further loop's
  LoopSnapshots snapshots(loops());
  const std::optional<FurtherLoops> told = gather(snapshots);
  ASSERT_TRUE(told);
  ASSERT_EQ(told->viewers.size(), 2u);
  EXPECT_EQ(told->unanswered(), 0u);
  ASSERT_TRUE(told->viewers[0] && told->viewers[1]);
  EXPECT_THAT(addressesOf(*told->viewers[0]), ::testing::ElementsAre("192.0.2.1:1000"));
  EXPECT_THAT(addressesOf(*told->viewers[1]), ::testing::ElementsAre("192.0.2.2:2000", "[2001:db8::3]:3000"));
  EXPECT_EQ(told->viewers[0]->front().framesSent, 2u);
  EXPECT_EQ(told->viewers[0]->front().bytes, 200u);
  EXPECT_EQ(told->viewers[0]->front().unsentBytes, 7u);
  EXPECT_EQ(told->counted.framesSent, 3u);
  EXPECT_EQ(told->counted.bytesSent, 250u);
  EXPECT_EQ(told->counted.connectionsRefused[static_cast<std::size_t>(Refusal::Shortage)], 1u);
}

// A loop that does not answer (here: busy in a job that waits) makes the report wait no longer
// than the patience; it is told as not answering, with the counts it told before, and answers
// the next report once it is free again.
TEST_F(FurtherLoopsTest, AStuckLoopIsToldAsNotAnsweringWithinThePatienceAndKeepsItsCounts) {
  constexpr std::chrono::milliseconds kShortPatience{300};
  watch(0, "192.0.2.1:1000", 1, 10);
  watch(1, "192.0.2.2:2000", 4, 10);
  LoopSnapshots snapshots(loops(), kShortPatience);
  std::optional<FurtherLoops> told = gather(snapshots);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->counted.framesSent, 5u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(pool_->executor(1), [released] { (void)released.wait_for(kPatience); });
  const auto asked = std::chrono::steady_clock::now();
  told = gather(snapshots);
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(told);
  EXPECT_GE(waited, kShortPatience);
  EXPECT_LT(waited, kShortPatience + 1s);
  EXPECT_EQ(told->unanswered(), 1u);
  EXPECT_TRUE(told->viewers[0]);
  EXPECT_FALSE(told->viewers[1]);
  EXPECT_EQ(told->counted.framesSent, 5u) << "the stuck loop's counts as it told them last";

  release.set_value();  // its late answer comes to a report that is over
  told = gather(snapshots);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->unanswered(), 0u);
  ASSERT_TRUE(told->viewers[1]);
  EXPECT_THAT(addressesOf(*told->viewers[1]), ::testing::ElementsAre("192.0.2.2:2000"));
}

}  // namespace
}  // namespace camstream::status
