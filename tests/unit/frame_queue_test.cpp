// The frame queue on one loop that the test steps by hand: every coroutine runs on the test's own
// thread, so who is suspended where is a fact the test reads, not a timing it guesses.
#include "delivery/frame_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace camstream {
namespace {

namespace asio = boost::asio;

Frame frameOf(std::uint32_t n) {
  return Frame{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::uint32_t numberOf(const Frame& frame) {
  return static_cast<std::uint32_t>(frame.at(0)) | static_cast<std::uint32_t>(frame.at(1)) << 8 |
         static_cast<std::uint32_t>(frame.at(2)) << 16 | static_cast<std::uint32_t>(frame.at(3)) << 24;
}

// What one push() came back with; `returned` stays false while it is suspended.
struct PushOutcome {
  bool returned = false;
  bool accepted = false;
};

// What one pop() came back with; `returned` stays false while it is suspended.
struct PopOutcome {
  bool returned = false;
  std::optional<Frame> frame;
};

asio::awaitable<void> pushOnce(FrameQueue& queue, Frame frame, PushOutcome& outcome) {
  outcome.accepted = co_await queue.push(std::move(frame));
  outcome.returned = true;
}

asio::awaitable<void> popOnce(FrameQueue& queue, PopOutcome& outcome, FrameTaker* taker = nullptr) {
  outcome.frame = co_await queue.pop(taker);
  outcome.returned = true;
}

// A loop that runs only when the test steps it, on the test's thread. Declare it before the
// queue: a queue destroyed with coroutines still waiting in it needs their loop alive.
class SteppedLoop {
 public:
  // `task` starts at the next step, not here.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(loop_, std::move(task), [](const std::exception_ptr& thrown) {
      if (thrown) ADD_FAILURE() << "a coroutine ended with an exception";
    });
  }

  // Runs whatever is ready, and whatever that makes ready, until every coroutine has either
  // finished or is suspended; never blocks. A loop that ran out of work stops itself, hence the
  // restart.
  void settle() {
    loop_.restart();
    loop_.poll();
  }

  asio::any_io_executor executor() { return loop_.get_executor(); }

  // A pop from an empty queue, or a push into a full one: each must suspend, and fills its
  // outcome in once it resumes. A consumer with a taker may be handed frames through it.
  void startWaitingPop(FrameQueue& queue, PopOutcome& outcome, FrameTaker* taker = nullptr) {
    spawn(popOnce(queue, outcome, taker));
    settle();
    EXPECT_FALSE(outcome.returned) << "pop() did not wait";
  }
  void startWaitingPush(FrameQueue& queue, Frame frame, PushOutcome& outcome) {
    spawn(pushOnce(queue, std::move(frame), outcome));
    settle();
    EXPECT_FALSE(outcome.returned) << "push() did not wait";
  }

  // A push or pop that must complete without suspending, run to its end.
  PushOutcome push(FrameQueue& queue, Frame frame) {
    PushOutcome outcome;
    spawn(pushOnce(queue, std::move(frame), outcome));
    settle();
    if (!outcome.returned) failAndRelease(queue, "push() suspended");
    return outcome;
  }
  PopOutcome pop(FrameQueue& queue) {
    PopOutcome outcome;
    spawn(popOnce(queue, outcome));
    settle();
    if (!outcome.returned) failAndRelease(queue, "pop() suspended");
    return outcome;
  }

 private:
  // Closing the queue completes the suspended call before the outcome it writes to is gone.
  void failAndRelease(FrameQueue& queue, const char* what) {
    ADD_FAILURE() << what;
    queue.close();
    settle();
  }

  asio::io_context loop_;
};

TEST(FrameQueue, HandsOutFramesInPushOrder) {
  SteppedLoop loop;
  FrameQueue queue(4);
  for (std::uint32_t n = 1; n <= 4; ++n) ASSERT_TRUE(loop.push(queue, frameOf(n)).accepted);
  for (std::uint32_t n = 1; n <= 4; ++n) {
    PopOutcome popped = loop.pop(queue);
    ASSERT_TRUE(popped.frame.has_value());
    EXPECT_EQ(numberOf(*popped.frame), n);
  }
  EXPECT_EQ(queue.size(), 0u);
}

// An empty queue with one consumer suspended in pop().
struct OneConsumerWaiting {
  OneConsumerWaiting() { loop.startWaitingPop(queue, consumer); }
  SteppedLoop loop;
  FrameQueue queue{2};
  PopOutcome consumer;
};

TEST(FrameQueue, PopWaitsWhileEmpty) {
  OneConsumerWaiting waiting;
  auto& [loop, queue, consumer] = waiting;
  ASSERT_EQ(queue.waitingConsumers(), 1u);

  ASSERT_TRUE(loop.push(queue, frameOf(7)).accepted);
  ASSERT_TRUE(consumer.returned);
  ASSERT_TRUE(consumer.frame.has_value());
  EXPECT_EQ(numberOf(*consumer.frame), 7u);
  EXPECT_EQ(queue.waitingConsumers(), 0u);
  EXPECT_EQ(queue.size(), 0u) << "the frame went straight to the consumer";
}

// Pushes `frames` one after another, as the capture task does.
asio::awaitable<void> pushAll(FrameQueue& queue, std::vector<Frame> frames) {
  for (Frame& frame : frames) EXPECT_TRUE(co_await queue.push(std::move(frame)));
}

TEST(FrameQueue, EachFrameGoesToTheLongestWaitingConsumer) {
  constexpr std::size_t kConsumers = 4;
  SteppedLoop loop;
  FrameQueue queue(8);
  std::vector<PopOutcome> consumers(kConsumers);
  for (std::size_t i = 0; i < kConsumers; ++i) {
    loop.startWaitingPop(queue, consumers[i]);
    ASSERT_EQ(queue.waitingConsumers(), i + 1) << "consumer " << i;
  }
  std::vector<Frame> pushed;
  for (std::uint32_t i = 0; i < kConsumers; ++i) pushed.push_back(frameOf(100 + i));
  loop.spawn(pushAll(queue, std::move(pushed)));
  loop.settle();

  for (std::size_t i = 0; i < kConsumers; ++i) {
    ASSERT_TRUE(consumers[i].frame.has_value()) << "consumer " << i;
    EXPECT_EQ(numberOf(*consumers[i].frame), 100u + i) << "consumer " << i;
  }
}

// Takes frames at once while `accepting`, noting their numbers; otherwise leaves them to the
// consumer's coroutine.
struct NotingTaker final : FrameTaker {
  bool takeAtOnce(const Frame& frame) noexcept override {
    if (accepting) taken.push_back(numberOf(frame));
    return accepting;
  }
  bool accepting = true;
  std::vector<std::uint32_t> taken;
};

TEST(FrameQueue, AConsumerDoneWithAFrameAtOnceWaitsOnAtTheBackOfTheLine) {
  SteppedLoop loop;
  FrameQueue queue(2);
  NotingTaker quick;
  PopOutcome quickConsumer, plainConsumer;
  loop.startWaitingPop(queue, quickConsumer, &quick);
  loop.startWaitingPop(queue, plainConsumer);

  Frame first = frameOf(1), second = frameOf(2), third = frameOf(3);
  ASSERT_TRUE(queue.offer(first));
  EXPECT_EQ(quick.taken, std::vector<std::uint32_t>{1}) << "taken within the offer, before the loop ran";
  EXPECT_EQ(queue.waitingConsumers(), 2u);
  ASSERT_TRUE(queue.offer(second));  // the plain consumer has waited longest now
  loop.settle();
  ASSERT_TRUE(plainConsumer.frame.has_value());
  EXPECT_EQ(numberOf(*plainConsumer.frame), 2u);
  EXPECT_FALSE(quickConsumer.returned);

  quick.accepting = false;  // its socket is full, say: the coroutine takes over
  ASSERT_TRUE(queue.offer(third));
  loop.settle();
  ASSERT_TRUE(quickConsumer.frame.has_value());
  EXPECT_EQ(numberOf(*quickConsumer.frame), 3u);
  EXPECT_EQ(queue.size(), 0u);
}

// A taker and the line it waits in let go of each other, whichever goes first: a taker that goes
// while its consumer waits is never called again (the consumer waits on as a plain one), and a
// queue that goes leaves no taker pointing at it.
TEST(FrameQueue, ATakerAndTheLineItWaitsInUnlinkWhicheverGoesFirst) {
  SteppedLoop loop;
  PopOutcome outcome;
  {
    FrameQueue queue(2);
    auto gone = std::make_unique<NotingTaker>();
    loop.startWaitingPop(queue, outcome, gone.get());
    EXPECT_TRUE(gone->waiting());
    gone.reset();
    Frame frame = frameOf(7);
    ASSERT_TRUE(queue.offer(frame));
    loop.settle();
    ASSERT_TRUE(outcome.frame.has_value()) << "the consumer of a taker that went still gets its frame";
    EXPECT_EQ(numberOf(*outcome.frame), 7u);
  }
  NotingTaker staying;
  PopOutcome unresumed;
  {
    FrameQueue queue(2);
    loop.startWaitingPop(queue, unresumed, &staying);
    EXPECT_TRUE(staying.waiting());
  }
  EXPECT_FALSE(staying.waiting()) << "the queue that went still holds the taker";
  EXPECT_FALSE(unresumed.returned);
}

// The producer's side without a coroutine, as the capture task uses it.
TEST(FrameQueue, OfferNeverWaitsAndWhenRoomCallsBackOnceAPopMadeRoomOrTheQueueClosed) {
  SteppedLoop loop;
  FrameQueue queue(1);
  std::vector<bool> calls;
  const auto note = asio::bind_executor(loop.executor(), [&calls](bool open) { calls.push_back(open); });
  Frame first = frameOf(1), second = frameOf(2);
  ASSERT_TRUE(queue.offer(first));
  ASSERT_FALSE(queue.offer(second));
  EXPECT_EQ(numberOf(second), 2u) << "a frame the queue has no room for stays with the caller";

  queue.whenRoom(note);
  loop.settle();
  EXPECT_TRUE(calls.empty()) << "called back while the queue was full";
  EXPECT_EQ(numberOf(loop.pop(queue).frame.value()), 1u);
  EXPECT_EQ(calls, std::vector<bool>{true});
  ASSERT_TRUE(queue.offer(second));

  queue.whenRoom(note);
  queue.close();
  queue.whenRoom(note);
  loop.settle();
  EXPECT_EQ(calls, (std::vector<bool>{true, false, false}));
  Frame late = frameOf(3);
  EXPECT_FALSE(queue.offer(late));
}

TEST(FrameQueue, PushWaitsWhileFullAndKeepsTheOrder) {
  SteppedLoop loop;
  FrameQueue queue(2);
  ASSERT_TRUE(loop.push(queue, frameOf(1)).accepted);
  ASSERT_TRUE(loop.push(queue, frameOf(2)).accepted);
  PushOutcome producer;
  loop.startWaitingPush(queue, frameOf(3), producer);
  EXPECT_EQ(queue.size(), 2u);

  std::vector<std::uint32_t> order;
  for (int i = 0; i < 3; ++i) order.push_back(numberOf(loop.pop(queue).frame.value()));
  EXPECT_TRUE(producer.returned);
  EXPECT_TRUE(producer.accepted);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(FrameQueue, CloseDrainsTheFramesLeftThenReportsClosed) {
  SteppedLoop loop;
  FrameQueue queue(4);
  ASSERT_TRUE(loop.push(queue, frameOf(1)).accepted);
  ASSERT_TRUE(loop.push(queue, Frame{}).accepted);  // an empty frame is a frame like any other
  queue.close();
  EXPECT_TRUE(queue.closed());
  EXPECT_FALSE(loop.push(queue, frameOf(3)).accepted);
  EXPECT_EQ(numberOf(loop.pop(queue).frame.value()), 1u);
  std::optional<Frame> empty = loop.pop(queue).frame;
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(loop.pop(queue).frame.has_value());
  EXPECT_FALSE(loop.pop(queue).frame.has_value());
}

TEST(FrameQueue, CloseWakesEveryWaitingConsumer) {
  SteppedLoop loop;
  FrameQueue queue(2);
  std::vector<PopOutcome> consumers(3);
  for (PopOutcome& consumer : consumers) loop.startWaitingPop(queue, consumer);
  ASSERT_EQ(queue.waitingConsumers(), consumers.size());

  queue.close();
  for (const PopOutcome& consumer : consumers)
    ASSERT_FALSE(consumer.returned) << "a consumer resumed inside close()";
  loop.settle();
  for (const PopOutcome& consumer : consumers) {
    EXPECT_TRUE(consumer.returned);
    EXPECT_FALSE(consumer.frame.has_value());
  }
  EXPECT_EQ(queue.waitingConsumers(), 0u);
}

TEST(FrameQueue, CloseReleasesAProducerWaitingForRoom) {
  SteppedLoop loop;
  FrameQueue queue(1);
  ASSERT_TRUE(loop.push(queue, frameOf(1)).accepted);
  PushOutcome producer;
  loop.startWaitingPush(queue, frameOf(2), producer);

  queue.close();
  loop.settle();
  EXPECT_TRUE(producer.returned);
  EXPECT_FALSE(producer.accepted);
  EXPECT_EQ(numberOf(loop.pop(queue).frame.value()), 1u);
  EXPECT_FALSE(loop.pop(queue).frame.has_value());
}

// Pushes `frame`, then notes whether `consumer` had come back from its pop() by then.
asio::awaitable<void> pushAndLook(FrameQueue& queue, Frame frame, const PopOutcome& consumer,
                                  bool& consumerBackBeforePushReturned) {
  EXPECT_TRUE(co_await queue.push(std::move(frame)));
  consumerBackBeforePushReturned = consumer.returned;
}

// The capture task must get from push() back to re-queueing its buffer before a viewer starts
// writing the frame, however long that write takes.
TEST(FrameQueue, AWokenConsumerResumesOnlyAfterPushReturns) {
  OneConsumerWaiting waiting;
  auto& [loop, queue, consumer] = waiting;
  ASSERT_EQ(queue.waitingConsumers(), 1u);

  bool consumerBackBeforePushReturned = true;
  loop.spawn(pushAndLook(queue, frameOf(5), consumer, consumerBackBeforePushReturned));
  loop.settle();
  EXPECT_FALSE(consumerBackBeforePushReturned) << "the consumer ran inside push()";
  ASSERT_TRUE(consumer.frame.has_value());
  EXPECT_EQ(numberOf(*consumer.frame), 5u);
}

// What one consumer took, in the order it took it.
struct ConsumerRecord {
  std::vector<std::uint32_t> received;
  bool finished = false;
};

// Takes frames until the queue is closed and drained, giving the loop a turn after each one as
// a viewer's socket write would, so that the consumers take turns.
asio::awaitable<void> consumeAll(FrameQueue& queue, ConsumerRecord& record) {
  while (std::optional<Frame> frame = co_await queue.pop()) {
    record.received.push_back(numberOf(*frame));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  record.finished = true;
}

asio::awaitable<void> produceThenClose(FrameQueue& queue, std::uint32_t count, bool& finished) {
  for (std::uint32_t n = 0; n < count; ++n) EXPECT_TRUE(co_await queue.push(frameOf(n)));
  queue.close();
  finished = true;
}

// One producer, several consumers, all the way to the close: every frame reaches exactly one
// consumer, each consumer sees its frames in push order, and close ends them all.
TEST(FrameQueue, SurvivesAProducerAndSeveralConsumersHammeringIt) {
  constexpr std::uint32_t kFrames = 2000;
  SteppedLoop loop;
  FrameQueue queue(8);
  std::vector<ConsumerRecord> consumers(4);
  bool producerFinished = false;
  for (ConsumerRecord& consumer : consumers) loop.spawn(consumeAll(queue, consumer));
  loop.spawn(produceThenClose(queue, kFrames, producerFinished));
  loop.settle();

  ASSERT_TRUE(producerFinished);
  std::vector<int> seen(kFrames, 0);
  for (std::size_t i = 0; i < consumers.size(); ++i) {
    const std::vector<std::uint32_t>& mine = consumers[i].received;
    EXPECT_TRUE(consumers[i].finished) << "consumer " << i << " still waits after the close";
    EXPECT_FALSE(mine.empty()) << "consumer " << i << " got no frame";
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "consumer " << i;
    for (std::uint32_t n : mine) ++seen.at(n);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kFrames));
}

}  // namespace
}  // namespace camstream
