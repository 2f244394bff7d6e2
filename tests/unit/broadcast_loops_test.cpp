// A broadcast whose viewers are spread over further loops (--loops): real clients over sockets on
// 127.0.0.1, the server and the capture's broadcast on a loop of their own thread, two further
// loops in a pool, as the service runs them.
#include "delivery/broadcast_loops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/stream.hpp"
#include "http/awaitable.hpp"
#include "http/loop_pool.hpp"
#include "loopback_client.hpp"
#include "stderr_capture.hpp"

namespace camstream {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Milliseconds = std::chrono::milliseconds;

constexpr auto kPatience = std::chrono::seconds(10);
constexpr Milliseconds kShortStall{600};
constexpr std::size_t kFurtherLoops = 2;

bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(Milliseconds(1));
  }
  return condition();
}

template <typename Value>
std::optional<Value> within(std::future<Value> result) {
  if (result.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return result.get();
}

class Viewer : public testing::LoopbackClient {
 public:
  explicit Viewer(std::uint16_t port, int receiveBuffer = 0) : LoopbackClient(kPatience) {
    if (receiveBuffer > 0) limitReceiveBuffer(receiveBuffer);
    EXPECT_TRUE(connectTo(port));
  }
  // Asks for the stream; its boundary.
  std::string watch() {
    EXPECT_TRUE(send("GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
    return boundary = readStreamHeaders();
  }
  std::string boundary;
};

std::string firstBlock(const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
}
std::string nextBlock(const std::string& boundary) { return "\r\n" + firstBlock(boundary); }

// A frame of `size` bytes that says its number, with bytes a text-minded writer would mangle.
Frame numberedFrame(int number, std::size_t size = 64) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "\xff\xd8%06d\r\n", number);
  std::string text(digits);
  text.resize(size - 2, static_cast<char>('a' + number % 26));
  text[text.size() / 2] = '\0';
  text += "\xff\xd9";
  return Frame(text.begin(), text.end());
}
std::string bytesOf(const Frame& frame) { return std::string(frame.begin(), frame.end()); }

// The parts `viewer` gets for frames `from` to `to`, byte for byte, as it should get them.
std::string partsFor(const Viewer& viewer, int from, int to, std::size_t size = 64) {
  std::string parts = from == 1 ? firstBlock(viewer.boundary) : "";
  for (int number = from; number <= to; ++number) parts += bytesOf(numberedFrame(number, size)) + nextBlock(viewer.boundary);
  return parts;
}

class SpreadBroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<LoopPool>> started = LoopPool::start(kFurtherLoops);
    ASSERT_TRUE(started.ok()) << started.error().text();
    pool = std::move(started).value();
    spread = std::make_unique<BroadcastLoops>(broadcast, loop.get_executor(), *pool);
    server.setDeadlines({.stalledWrite = kShortStall});
    server.handle("/stream", streamHandler(StreamMode{&broadcast, {}, spread.get()}));
    server.handle("/snapshot", snapshotHandler(broadcast));
    Result<std::uint16_t> bound = server.listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    port = bound.value();
    served = asio::co_spawn(loop, server.serve(), asio::use_future);
    looping = std::thread([this] { loop.run(); });
  }

  void TearDown() override {
    if (!looping.joinable()) return;
    EXPECT_TRUE(onLoop([this] {
      broadcast.close();  // every stream, on every loop, ends
      return true;
    }));
    server.stop();
    EXPECT_TRUE(within(std::move(served))) << "the accept loop did not end";
    EXPECT_TRUE(eventually([this] { return server.activeConnections() == 0; }))
        << server.activeConnections() << " connections still open";
    keepRunning.reset();
    loop.stop();
    looping.join();
    pool.reset();  // its loops go before the broadcasts their viewers took frames from
    spread.reset();
  }

  template <typename Step>
  std::optional<std::invoke_result_t<Step>> onLoop(Step step) {
    return within(asio::post(loop, asio::use_future(std::move(step))));
  }
  void publish(int number, std::size_t size = 64) {
    ASSERT_TRUE(onLoop([this, number, size] {
      broadcast.publish(numberedFrame(number, size));
      return true;
    }));
  }
  std::vector<std::size_t> viewersPerLoop() {
    return onLoop([this] { return spread->viewersPerLoop(); }).value_or(std::vector<std::size_t>{});
  }
  // Each viewer asks for the stream once the one before it is counted on its loop, so that they
  // go one to each loop: the least loaded, this one on a tie.
  void watchOnEveryLoop(std::vector<std::unique_ptr<Viewer>>& viewers, int receiveBuffer = 0) {
    for (std::size_t k = 0; k <= kFurtherLoops; ++k) {
      viewers.push_back(std::make_unique<Viewer>(port, k == 1 ? receiveBuffer : 0));
      viewers.back()->watch();
      ASSERT_TRUE(eventually([&] {
        const std::vector<std::size_t> counts = viewersPerLoop();
        return std::accumulate(counts.begin(), counts.end(), std::size_t{0}) == k + 1;
      }));
    }
    EXPECT_EQ(viewersPerLoop(), std::vector<std::size_t>(kFurtherLoops + 1, 1));
  }

  asio::io_context loop{1};
  FrameBroadcast broadcast;
  std::unique_ptr<LoopPool> pool;
  std::unique_ptr<BroadcastLoops> spread;
  HttpServer server{loop.get_executor()};
  std::uint16_t port = 0;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(loop);
  std::future<Status> served;
  std::thread looping;
};

TEST_F(SpreadBroadcast, ViewersOnEveryLoopGetEveryFrameByteForByte) {
  std::vector<std::unique_ptr<Viewer>> viewers;
  watchOnEveryLoop(viewers);
  for (int number = 1; number <= 5; ++number) {
    publish(number);
    for (std::size_t v = 0; v < viewers.size(); ++v) {
      const std::string expected = partsFor(*viewers[v], number, number);
      EXPECT_EQ(viewers[v]->read(expected.size()), expected) << "viewer " << v << ", frame " << number;
    }
  }
}

// The viewer on a further loop that stops reading is told to be behind and cut once its write has
// made no progress for the stalled-write deadline, as on the server's own loop; the viewers on the
// other loops get every frame meanwhile, and its loop serves the next viewer.
TEST_F(SpreadBroadcast, AStalledViewerOnAFurtherLoopIsCutByItsDeadlineAndHoldsUpNobody) {
  testing::StderrCapture log;
  constexpr std::size_t kBig = 16 * 1024 * 1024;  // beyond what the socket buffers hold
  std::vector<std::unique_ptr<Viewer>> viewers;
  watchOnEveryLoop(viewers, 4096);  // the second, on the first further loop, never reads
  for (int number = 1; number <= 2; ++number) {
    // Made before the frame goes out, and read side by side: a viewer left unread meanwhile
    // would stall as well.
    std::string expected[] = {partsFor(*viewers[0], number, number, kBig), partsFor(*viewers[2], number, number, kBig)};
    publish(number, kBig);
    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < 2; ++k) {
      readers.emplace_back([&, k] {
        EXPECT_TRUE(viewers[2 * k]->read(expected[k].size()) == expected[k]) << "viewer " << 2 * k << ", frame " << number;
      });
    }
    for (std::thread& reader : readers) reader.join();
  }
  EXPECT_TRUE(eventually([&] { return server.activeConnections() == 2u; })) << "the stalled stream is still open";
  EXPECT_TRUE(eventually([&] { return viewersPerLoop() == std::vector<std::size_t>{1, 0, 1}; }));
  std::vector<std::string> messages = log.messages();
  // Its loop tells that it is behind as the server's own loop would (the viewers that read may be
  // told too, for a moment, with frames this big).
  EXPECT_THAT(messages, ::testing::Contains("http: viewer " + viewers[1]->localAddress() +
                                            " is behind: its socket holds all the unsent bytes it may, and its "
                                            "stream waits for it (told at most once a minute)"));
  std::erase_if(messages, [](const std::string& line) { return line.find(" is behind") != std::string::npos; });
  EXPECT_THAT(messages,
              ElementsAre(MatchesRegex("failed to write image: write tcp .*: no progress for 600 ms"),
                          MatchesRegex("failed to create multi-part writer: write tcp .*: no progress for 600 ms")));

  const std::string newest = bytesOf(numberedFrame(2, kBig));  // made before it is sent
  Viewer next(port);
  next.watch();
  ASSERT_TRUE(eventually([&] { return viewersPerLoop() == std::vector<std::size_t>{1, 1, 1}; }));
  // It starts from the newest frame, then takes the next.
  EXPECT_EQ(next.read(firstBlock(next.boundary).size()), firstBlock(next.boundary));
  EXPECT_TRUE(next.read(newest.size()) == newest);
  EXPECT_EQ(next.read(nextBlock(next.boundary).size()), nextBlock(next.boundary));
  publish(3);
  EXPECT_EQ(next.read(partsFor(next, 3, 3).size()), partsFor(next, 3, 3));
}

TEST_F(SpreadBroadcast, ViewersThatLeaveAreCountedOffTheirLoopAndTheNextOneIsServedThere) {
  std::vector<std::unique_ptr<Viewer>> viewers;
  watchOnEveryLoop(viewers);
  publish(1);
  for (auto& viewer : viewers) EXPECT_EQ(viewer->read(partsFor(*viewer, 1, 1).size()), partsFor(*viewer, 1, 1));
  viewers[1]->close();  // a FIN, on the first further loop
  viewers[2]->reset();  // a RST, on the second
  EXPECT_TRUE(eventually([&] { return viewersPerLoop() == std::vector<std::size_t>{1, 0, 0}; }));
  EXPECT_TRUE(eventually([&] { return server.activeConnections() == 1u; }));

  Viewer next(port);
  next.watch();
  ASSERT_TRUE(eventually([&] { return viewersPerLoop() == std::vector<std::size_t>{1, 1, 0}; }));
  // It starts from the newest frame, as on the server's loop.
  const std::string newest = firstBlock(next.boundary) + bytesOf(numberedFrame(1)) + nextBlock(next.boundary);
  EXPECT_EQ(next.read(newest.size()), newest);
  publish(2);
  EXPECT_EQ(next.read(partsFor(next, 2, 2).size()), partsFor(next, 2, 2));
  EXPECT_EQ(viewers[0]->read(partsFor(*viewers[0], 2, 2).size()), partsFor(*viewers[0], 2, 2));
}

TEST_F(SpreadBroadcast, TheSnapshotIsTheNewestFrameWhileViewersWatchOnEveryLoop) {
  std::vector<std::unique_ptr<Viewer>> viewers;
  watchOnEveryLoop(viewers);
  for (int number = 1; number <= 3; ++number) {
    publish(number);
    for (auto& viewer : viewers)
      EXPECT_EQ(viewer->read(partsFor(*viewer, number, number).size()), partsFor(*viewer, number, number));
  }
  testing::LoopbackClient client(kPatience);
  ASSERT_TRUE(client.connectTo(port));
  ASSERT_TRUE(client.send("GET /snapshot HTTP/1.1\r\nHost: camera\r\n\r\n"));
  const std::string answer = client.readToEnd();
  const std::string frame = bytesOf(numberedFrame(3));
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(frame.size()) + "\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + frame)) << answer;
}

}  // namespace
}  // namespace camstream
