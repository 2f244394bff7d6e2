// The frame broadcast on one loop, stepped by hand: who gets which frame, when, and from which
// copy.
#include "delivery/frame_broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

namespace camstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The single byte is the frame's number, so comparing contents tells which frame arrived.
Frame frameOf(std::uint8_t n) { return Frame{n}; }

class FrameBroadcastTest : public ::testing::Test {
 protected:
  // A viewer that takes `count` frames, each the newest after the one it took before.
  void watch(std::vector<PublishedFrame>& taken, int count) {
    // The coroutine may outlive this call and writes into `taken` by reference, so the caller's
    // vector must stay in place until the viewer has finished or the loop runs no more.
    asio::co_spawn(
        loop_,
        [this, &taken, count]() -> asio::awaitable<void> {
          // Counts as a viewer until the coroutine ends, which is how viewers() gets back to 0
          // after the last frame.
          FrameBroadcast::Viewer viewer(broadcast_);
          // Numbers start at 1, so 0 accepts whatever frame is current.
          std::uint64_t after = 0;
          for (int i = 0; i < count; ++i) {
            PublishedFrame published = co_await broadcast_.next(after);
            taken.push_back(published);
            // A null frame means closed. It is recorded first, so a viewer that asked for five
            // frames still shows one entry after a close.
            if (!published.frame) co_return;
            after = published.number;
          }
        },
        asio::detached);
    // On return the viewer has either taken a current frame or is suspended in next().
    settle();
  }
  void settle() {
    // Once poll() runs out of work the loop counts as stopped and would run nothing more without
    // this.
    loop_.restart();
    loop_.poll();
  }

  asio::io_context loop_{1};
  FrameBroadcast broadcast_;
};

TEST_F(FrameBroadcastTest, EveryWaitingViewerGetsTheSameCopyOfEachFrame) {
  std::vector<PublishedFrame> first, second, third;
  watch(first, 2);
  watch(second, 2);
  watch(third, 2);
  EXPECT_EQ(broadcast_.waiting(), 3u);
  EXPECT_TRUE(broadcast_.wanted());
  for (std::uint8_t n : {1, 2}) {
    broadcast_.publish(frameOf(n));
    // Lets all three viewers take this frame and ask for the next before it is published.
    settle();
  }
  for (const auto* taken : {&first, &second, &third}) {
    ASSERT_EQ(taken->size(), 2u);
    EXPECT_EQ(taken->at(0).number, 1u);
    EXPECT_EQ(taken->at(1).number, 2u);
    EXPECT_EQ(*taken->at(1).frame, frameOf(2));
  }
  EXPECT_EQ(first[0].frame.get(), second[0].frame.get()) << "one copy for everyone";
  EXPECT_EQ(first[1].frame.get(), third[1].frame.get());
  EXPECT_EQ(broadcast_.viewers(), 0u);
  EXPECT_FALSE(broadcast_.wanted());
}

TEST_F(FrameBroadcastTest, AViewerThatWasBusySkipsToTheNewestFrame) {
  broadcast_.publish(frameOf(1));
  broadcast_.publish(frameOf(2));
  broadcast_.publish(frameOf(3));
  std::vector<PublishedFrame> taken;
  // The first wait, after 0, gets frame 3 at once; the second, after 3, finds nothing newer and
  // suspends.
  watch(taken, 2);
  ASSERT_EQ(taken.size(), 1u) << "the newest frame at once, no backlog";
  EXPECT_EQ(taken[0].number, 3u);
  EXPECT_EQ(broadcast_.waiting(), 1u) << "then it waits for a newer one";
  broadcast_.publish(frameOf(4));
  settle();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].number, 4u);
}

TEST_F(FrameBroadcastTest, AFrameNobodyWantedMakesTheNextViewerWaitForAFreshOne) {
  broadcast_.publish(frameOf(1));
  EXPECT_FALSE(broadcast_.wanted());
  // Without this call the viewer below would get frame 1 immediately, as a late viewer does in the
  // test above.
  broadcast_.skipped();  // the camera moved on while nobody watched
  std::vector<PublishedFrame> taken;
  watch(taken, 1);
  EXPECT_TRUE(taken.empty()) << "frame 1 is no longer the newest picture";
  broadcast_.publish(frameOf(2));
  settle();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(*taken[0].frame, frameOf(2));
}

TEST_F(FrameBroadcastTest, CloseEndsEveryViewer) {
  std::vector<PublishedFrame> first, second;
  watch(first, 5);
  watch(second, 5);
  broadcast_.close();
  settle();
  for (const auto* taken : {&first, &second}) {
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ(taken->at(0).frame, nullptr);
  }
  // A viewer that comes after the close gets the null frame at once instead of waiting.
  std::vector<PublishedFrame> late;
  watch(late, 1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].frame, nullptr);
}

// A wait that loses a race against a timer leaves the line at once: nothing waits for a frame
// for nobody, and the capture stops copying for it.
TEST_F(FrameBroadcastTest, AWaitThatATimerCancelsLeavesTheLine) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::size_t> outcome;
  asio::co_spawn(
      loop_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop_, 10ms);
        // The || operator cancels the loser and completes only when both sides have ended, so a
        // next() that ignored cancellation would leave `outcome` empty. Index 0 stands for the
        // frame, 1 for the timer.
        auto first = co_await (broadcast_.next(0) || timer.async_wait(asio::use_awaitable));
        outcome = first.index();
      },
      asio::detached);
  settle();
  EXPECT_EQ(broadcast_.waiting(), 1u);
  loop_.restart();
  loop_.run_for(2s);  // bounded: ends as soon as the race is decided
  ASSERT_TRUE(outcome.has_value()) << "the race never ended";
  EXPECT_EQ(*outcome, 1u) << "the timer won";
  EXPECT_EQ(broadcast_.waiting(), 0u);
  EXPECT_FALSE(broadcast_.wanted());
}

}  // namespace
}  // namespace camstream
