#include "frame_queue.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace camstream {
namespace {

using namespace std::chrono_literals;

Frame frameOf(std::uint32_t n) {
  return Frame{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::uint32_t numberOf(const Frame& frame) {
  return static_cast<std::uint32_t>(frame.at(0)) | static_cast<std::uint32_t>(frame.at(1)) << 8 |
         static_cast<std::uint32_t>(frame.at(2)) << 16 | static_cast<std::uint32_t>(frame.at(3)) << 24;
}

// A thread that runs one queue operation and can tell when it has gone to
// sleep inside it. Nothing else in the thread sleeps and the test thread
// never holds the queue's lock, so a sleeping worker is waiting in the queue.
class Worker {
 public:
  template <typename Operation>
  explicit Worker(Operation operation)
      : thread_([this, operation]() mutable {
          tidPromise_.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
          operation();
          done_ = true;
        }) {
    tid_ = tidPromise_.get_future().get();
  }
  ~Worker() {
    if (thread_.joinable()) thread_.join();
  }

  // Bounded: false when the worker finished instead of waiting.
  [[nodiscard]] bool waitsInside() const {
    for (int attempt = 0; attempt < 10000; ++attempt) {
      if (done_) return false;
      if (state() == 'S') return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  [[nodiscard]] bool done() const { return done_; }
  void join() { thread_.join(); }

 private:
  [[nodiscard]] char state() const {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');  // the thread name may hold blanks
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  }

  std::promise<pid_t> tidPromise_;
  pid_t tid_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(FrameQueue, HandsOutFramesInPushOrder) {
  FrameQueue queue(4);
  for (std::uint32_t n = 1; n <= 4; ++n) ASSERT_TRUE(queue.push(frameOf(n)));
  for (std::uint32_t n = 1; n <= 4; ++n) {
    std::optional<Frame> frame = queue.pop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(numberOf(*frame), n);
  }
  EXPECT_EQ(queue.size(), 0u);
}

TEST(FrameQueue, PopWaitsWhileEmpty) {
  FrameQueue queue(2);
  std::optional<Frame> got;
  Worker consumer([&] { got = queue.pop(); });
  ASSERT_TRUE(consumer.waitsInside());
  ASSERT_TRUE(queue.push(frameOf(7)));
  consumer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(numberOf(*got), 7u);
}

TEST(FrameQueue, EachFrameGoesToTheLongestWaitingConsumer) {
  constexpr int kConsumers = 4;
  FrameQueue queue(8);
  std::vector<std::optional<Frame>> got(kConsumers);
  std::vector<std::unique_ptr<Worker>> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.push_back(std::make_unique<Worker>([&queue, &got, i] { got[i] = queue.pop(); }));
    ASSERT_TRUE(consumers.back()->waitsInside()) << "consumer " << i;
  }
  for (int i = 0; i < kConsumers; ++i) ASSERT_TRUE(queue.push(frameOf(100 + i)));
  for (auto& consumer : consumers) consumer->join();
  for (int i = 0; i < kConsumers; ++i) {
    ASSERT_TRUE(got[i].has_value()) << "consumer " << i;
    EXPECT_EQ(numberOf(*got[i]), 100u + i) << "consumer " << i;
  }
}

TEST(FrameQueue, PushWaitsWhileFullAndKeepsTheOrder) {
  FrameQueue queue(2);
  ASSERT_TRUE(queue.push(frameOf(1)));
  ASSERT_TRUE(queue.push(frameOf(2)));
  Worker producer([&] { EXPECT_TRUE(queue.push(frameOf(3))); });
  ASSERT_TRUE(producer.waitsInside());
  EXPECT_EQ(queue.size(), 2u);

  std::vector<std::uint32_t> order;
  for (int i = 0; i < 3; ++i) order.push_back(numberOf(queue.pop().value()));
  producer.join();
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(FrameQueue, CloseDrainsTheFramesLeftThenReportsClosed) {
  FrameQueue queue(4);
  ASSERT_TRUE(queue.push(frameOf(1)));
  ASSERT_TRUE(queue.push(Frame{}));  // an empty frame is a frame like any other
  queue.close();
  EXPECT_FALSE(queue.push(frameOf(3)));
  EXPECT_EQ(numberOf(queue.pop().value()), 1u);
  std::optional<Frame> empty = queue.pop();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(queue.pop().has_value());
  EXPECT_FALSE(queue.pop().has_value());
}

TEST(FrameQueue, CloseWakesEveryWaitingConsumer) {
  FrameQueue queue(2);
  std::atomic<int> closedSeen{0};
  std::vector<std::unique_ptr<Worker>> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.push_back(std::make_unique<Worker>([&] {
      if (!queue.pop().has_value()) ++closedSeen;
    }));
    ASSERT_TRUE(consumers.back()->waitsInside());
  }
  queue.close();
  for (auto& consumer : consumers) consumer->join();
  EXPECT_EQ(closedSeen.load(), 3);
}

TEST(FrameQueue, CloseReleasesAProducerWaitingForRoom) {
  FrameQueue queue(1);
  ASSERT_TRUE(queue.push(frameOf(1)));
  std::atomic<bool> accepted{true};
  Worker producer([&] { accepted = queue.push(frameOf(2)); });
  ASSERT_TRUE(producer.waitsInside());
  queue.close();
  producer.join();
  EXPECT_FALSE(accepted.load());
  EXPECT_EQ(numberOf(queue.pop().value()), 1u);
  EXPECT_FALSE(queue.pop().has_value());
}

// One producer, several consumers: every frame reaches exactly one consumer,
// each consumer sees its frames in push order, and close ends them all.
TEST(FrameQueue, SurvivesAProducerAndSeveralConsumersHammeringIt) {
  constexpr std::uint32_t kFrames = 20000;
  constexpr int kConsumers = 4;
  FrameQueue queue(8);
  std::vector<std::vector<std::uint32_t>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&queue, &mine = received[i]] {
      while (std::optional<Frame> frame = queue.pop()) mine.push_back(numberOf(*frame));
    });
  }
  for (std::uint32_t n = 0; n < kFrames; ++n) ASSERT_TRUE(queue.push(frameOf(n)));
  queue.close();
  for (auto& consumer : consumers) consumer.join();

  std::vector<int> seen(kFrames, 0);
  for (const auto& mine : received) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    for (std::uint32_t n : mine) ++seen.at(n);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kFrames));
}

}  // namespace
}  // namespace camstream
