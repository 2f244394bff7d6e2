// Floods of connections and viewers against the real binary: idle and half-sent requests held
// open, tens of thousands of viewers that come and go, a viewer that stops reading, and the
// open-files limit. Each case ends with a normal viewer that must get byte-exact frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load_support.hpp"
#include "transport.hpp"

namespace camstream::load {
namespace {

using ::testing::HasSubstr;

// What one connection of the service costs while it waits: its descriptor and its thread.
constexpr int kHeldConnections = 2000;
// After this the service closes connections that have sent nothing or not a whole head.
constexpr auto kIdleTimeout = 10s;
constexpr rlim_t kDefaultConnectionLimit = 4096;
constexpr rlim_t kDescriptorsBeyondConnections = 64;
constexpr int kChurnedViewers = 20000;
// RSS the churn may leave behind: allocator caches and thread stacks the C library keeps for
// reuse, not a leak (a leak of one frame per viewer alone would be gigabytes).
constexpr long kChurnRssBoundKiB = 32 * 1024;

void printUsage(const char* when, const ProcessUsage& usage) {
  std::printf("%s: descriptors=%d threads=%d rss=%ld KiB (anonymous %ld KiB)\n", when, usage.descriptors,
              usage.threads, usage.rssKiB, usage.rssAnonKiB);
}

// What may stay 5 s after the held connections have closed.
constexpr long kReleasedSlackKiB = 2 * 1024;
constexpr double kViewerFps = 29;  // of the camera's 30
constexpr auto kBesideWatch = 2s;  // how long a viewer's rate is watched beside them

class HeldConnections : public ::testing::TestWithParam<Transport> {};

// Over TLS each of them has made its handshake first: then it sends nothing, or half a request.
TEST_P(HeldConnections, IdleAndHalfSentOnesDoNotStopAViewerAndTheirMemoryComesBack) {
  ASSERT_GE(raiseOwnOpenFilesLimit(), static_cast<std::uint64_t>(kHeldConnections + 100));
  RecordedService service({}, serviceArgs(GetParam()));
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  auto besideRoute = std::make_unique<Route>(GetParam());
  auto beside = std::make_unique<BackgroundViewer>(besideRoute->port());
  ASSERT_TRUE(beside->waitForParts(10)) << service.process().stderrText();
  // The first crowd of TLS connections sets the library's and the allocator's high-water marks
  // for good (its caches, the arenas its objects came from: 2.3 MiB here, each later crowd a
  // tenth of that and less). What is measured is that a crowd gives back what it took, so one
  // crowd comes and goes first.
  if (GetParam() == Transport::Tls) {
    std::vector<std::unique_ptr<PeerConnection>> warmUp;
    for (int i = 0; i < kHeldConnections; ++i) warmUp.push_back(connectOver(GetParam()));
    warmUp.clear();
    std::this_thread::sleep_for(2s);
  }
  const ProcessUsage idle = settledUsage(service.pid());

  std::vector<std::unique_ptr<PeerConnection>> held;
  const auto holding = std::chrono::steady_clock::now();
  for (int i = 0; i < kHeldConnections; ++i) {
    held.push_back(connectOver(GetParam()));
    ASSERT_TRUE(held.back()->connected()) << "connection " << i;
    // Every other one stops in the middle of its request line or its headers.
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->sendAll(i % 4 == 1 ? "GET /str" : "GET /stream HTTP/1.1\r\nHo"));
    }
  }
  std::printf("%d connections made in %.2f s\n", kHeldConnections,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - holding).count());
  ProcessUsage loaded = idle;
  for (int tries = 0; tries < 600 && loaded.descriptors < idle.descriptors + kHeldConnections; ++tries) {
    std::this_thread::sleep_for(50ms);
    loaded = usageOf(service.pid()).value();
  }
  loaded = settledUsage(service.pid());
  printUsage("idle", idle);
  printUsage("holding", loaded);
  std::printf("anonymous memory per held connection: %.1f KiB\n",
              static_cast<double>(loaded.rssAnonKiB - idle.rssAnonKiB) / kHeldConnections);
  EXPECT_GE(loaded.descriptors, idle.descriptors + kHeldConnections);

  // The viewer from before them keeps the camera's rate while they are held. Then it goes, so
  // that a new one is dealt every frame.
  std::this_thread::sleep_for(kBesideWatch);
  const std::vector<ReceivedPart> whileHeld = beside->partsSince(holding);
  std::printf("viewer beside them: %zu parts, %.2f fps by the camera's clock\n", whileHeld.size(),
              receivedFps(whileHeld));
  EXPECT_GE(receivedFps(whileHeld), kViewerFps);
  EXPECT_EQ(firstGap(whileHeld), "");
  EXPECT_EQ(beside->stop(), "") << service.process().stderrText();
  beside = nullptr;
  besideRoute = nullptr;
  {
    Route route(GetParam());
    service.expectViewerGetsExactFrames(30, route.port());
  }
  // The viewer was served while they were all still there, before their deadline closed them.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - holding).count();
  const auto stillOpen =
      std::count_if(held.begin(), held.end(), [](auto& one) { return !one->closedByPeer(); });
  std::printf("after the viewer, %.1f s after the first: %ld of %d still open\n", elapsed, stillOpen,
              kHeldConnections);
  EXPECT_LT(elapsed, std::chrono::duration<double>(kIdleTimeout).count());
  EXPECT_EQ(stillOpen, kHeldConnections);

  held.clear();
  const auto closed = std::chrono::steady_clock::now();
  const ProcessUsage after = waitUntilBackTo(service.pid(), idle);
  std::this_thread::sleep_until(closed + 5s);
  const ProcessUsage released = usageOf(service.pid()).value_or(ProcessUsage{});
  printUsage("released", after);
  std::printf("anonymous memory 5 s after they closed: %ld KiB (%+ld KiB)\n", released.rssAnonKiB,
              released.rssAnonKiB - idle.rssAnonKiB);
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_LE(after.threads, idle.threads);
// Sanitizer runtimes keep freed memory (quarantine, shadow) by design: RSS means nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(released.rssAnonKiB, idle.rssAnonKiB + kReleasedSlackKiB)
      << "memory of closed connections stays behind";
#endif
}

INSTANTIATE_TEST_SUITE_P(Flood, HeldConnections, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

constexpr auto kHandshakeFlood = 5s;
constexpr int kHandshakingClients = 2;
constexpr auto kHelloAfter = 2ms;

// Clients that make one TLS handshake after another for a few seconds, each connection closed
// (half of them reset) as soon as it is made: the handshakes are the service's to compute, on
// the loop that also serves the stream, yet a viewer beside them keeps the camera's full rate,
// and what they held comes back.
TEST(Flood, HandshakesOneAfterAnotherLeaveATlsViewerAtFullRate) {
  RecordedService service({}, serviceArgs(Transport::Tls));
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  Route route(Transport::Tls);
  BackgroundViewer viewer(route.port());
  ASSERT_TRUE(viewer.waitForParts(10)) << service.process().stderrText();
  const ProcessUsage idle = settledUsage(service.pid());

  std::atomic<int> made{0}, failed{0};
  std::mutex lock;
  std::string firstFailure;
  std::vector<std::thread> clients;
  const auto flooding = std::chrono::steady_clock::now();
  for (int c = 0; c < kHandshakingClients; ++c) {
    clients.emplace_back([&, until = flooding + kHandshakeFlood] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        TlsConnection connection;
        const auto started = std::chrono::steady_clock::now();
        // Every other one's ClientHello comes a moment after the connection, as over a real link.
        if (i % 2 == 1) std::this_thread::sleep_for(kHelloAfter);
        if (!connection.handshake(5s)) {
          const int error = errno;
          if (failed++ == 0) {
            std::lock_guard<std::mutex> locked(lock);
            firstFailure =
                "handshake " + std::to_string(i) + " failed after " +
                std::to_string(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) +
                " s: " + std::strerror(error);
          }
          continue;
        }
        ++made;
        if (i % 4 < 2) {  // reset, the others closed
          linger hard{1, 0};
          ::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
      }
    });
  }
  long peakKiB = idle.rssAnonKiB;
  while (std::chrono::steady_clock::now() < flooding + kHandshakeFlood) {
    std::this_thread::sleep_for(250ms);
    peakKiB = std::max(peakKiB, usageOf(service.pid()).value_or(ProcessUsage{}).rssAnonKiB);
  }
  for (std::thread& client : clients) client.join();
  const auto flooded = std::chrono::steady_clock::now();
  const ProcessUsage busy = usageOf(service.pid()).value_or(ProcessUsage{});
  const double seconds = std::chrono::duration<double>(flooded - flooding).count();
  std::printf(
      "%d handshakes in %.1f s (%.0f a second) by %d clients, %d failed; service CPU %.2f s;"
      " anonymous memory at most %ld KiB (%ld KiB before)\n",
      made.load(), seconds, made / seconds, kHandshakingClients, failed.load(),
      busy.cpuSeconds - idle.cpuSeconds, peakKiB, idle.rssAnonKiB);
  EXPECT_EQ(failed.load(), 0) << firstFailure;
  EXPECT_GE(made.load(), 100) << "too few handshakes to call it a flood";

  const std::vector<ReceivedPart> during = viewer.partsSince(flooding);
  std::vector<ReceivedPart> whileFlooded;
  std::copy_if(during.begin(), during.end(), std::back_inserter(whileFlooded),
               [flooded](const ReceivedPart& part) { return part.arrived <= flooded; });
  std::printf("viewer during the flood: %zu parts, %.2f fps by the camera's clock\n", whileFlooded.size(),
              receivedFps(whileFlooded));
  EXPECT_GE(receivedFps(whileFlooded), kViewerFps);
  EXPECT_EQ(firstGap(whileFlooded), "");
  for (const ReceivedPart& part : whileFlooded)
    EXPECT_TRUE(service.isCapturedFrame(part.seq, part.bytes, part.crc)) << "seq " << part.seq;

  const ProcessUsage after = waitUntilBackTo(service.pid(), idle);
  std::this_thread::sleep_until(flooded + 5s);
  const ProcessUsage released = usageOf(service.pid()).value_or(ProcessUsage{});
  std::printf("5 s after the flood: descriptors=%d (%d before), anonymous memory %ld KiB (%+ld KiB)\n",
              after.descriptors, idle.descriptors, released.rssAnonKiB,
              released.rssAnonKiB - idle.rssAnonKiB);
  EXPECT_LE(after.descriptors, idle.descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(released.rssAnonKiB, idle.rssAnonKiB + kReleasedSlackKiB)
      << "memory of the handshakes stays behind";
#endif
  EXPECT_EQ(viewer.stop(), "") << service.process().stderrText();
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

enum class Departure { Close, Reset, HalfCloseThenClose };

// One viewer: connects, reads the head and `parts` parts, then leaves the way it is told.
bool watchAndLeave(int parts, Departure departure) {
  StreamViewer viewer;
  if (!viewer.connected() || !viewer.get() || !viewer.readHead(10s)) return false;
  for (int i = 0; i < parts; ++i) {
    if (!viewer.nextPart(10s)) return false;
  }
  switch (departure) {
    case Departure::Close:
      viewer.close();
      break;
    case Departure::Reset:
      viewer.reset();
      break;
    case Departure::HalfCloseThenClose:
      ::shutdown(viewer.fd(), SHUT_WR);
      viewer.close();
      break;
  }
  return true;
}

TEST(Flood, ChurnOfViewersLeavesNothingBehind) {
  raiseOwnOpenFilesLimit();
  // As fast as buffers come back, so that twenty thousand viewers get their frames quickly.
  RecordedService service(Env{{"FAKECAM_FPS", "0"}});
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  const ProcessUsage started = settledUsage(service.pid());
  // Warm up first: the first viewers grow the allocator's arenas and the thread-stack cache.
  ASSERT_TRUE(watchAndLeave(3, Departure::Close));
  const ProcessUsage idle = waitUntilBackTo(service.pid(), started);

  constexpr int kWorkers = 16;
  constexpr int kBurst = 400;  // these connect at once, then all leave at once
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w, &failures] {
      for (int i = w; i < kChurnedViewers - kBurst; i += kWorkers) {
        if (!watchAndLeave(1 + i % 3, static_cast<Departure>(i % 3))) ++failures;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<std::unique_ptr<StreamViewer>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<StreamViewer>());
    if (!burst.back()->get()) ++failures;
  }
  for (auto& viewer : burst) {
    if (!viewer->readHead(20s)) ++failures;
  }
  for (std::size_t i = 0; i < burst.size(); ++i) i % 2 == 0 ? burst[i]->reset() : burst[i]->close();
  EXPECT_EQ(failures.load(), 0);

  // Streams of viewers that left are noticed at their next frame write; keep frames flowing.
  const ProcessUsage after = waitUntilBackTo(service.pid(), idle);
  printUsage("idle after warm-up", idle);
  printUsage("after churn", after);
  std::printf("viewers churned: %d\n", kChurnedViewers);
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_LE(after.threads, idle.threads);
// Sanitizer runtimes keep freed memory (quarantine, shadow) by design: RSS means nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(after.rssKiB, idle.rssKiB + kChurnRssBoundKiB);
#endif
  service.expectViewerGetsExactFrames();
}

TEST(Flood, AViewerThatStopsReadingHoldsUpOnlyItself) {
  RecordedService service(Env{{"FAKECAM_FPS", "0"}});
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  StreamViewer stuck;
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stuck.get());
  ASSERT_TRUE(stuck.readHead());
  // From here on `stuck` reads nothing: its socket buffers fill and its handler blocks in a
  // write, holding the one frame it is writing.

  StreamViewer watcher;
  ASSERT_TRUE(watcher.get());
  ASSERT_TRUE(watcher.readHead());
  std::uint64_t lastSeq = 0;
  int consecutive = 0;
  constexpr int kWanted = 200;  // frames in a row that nobody else took
  for (int i = 0; i < 20000 && consecutive < kWanted; ++i) {
    auto part = watcher.nextPart(10s);
    ASSERT_TRUE(part) << "part " << i << "\n" << service.process().stderrText();
    ASSERT_TRUE(service.isCapturedFrame(*part)) << "seq " << part->seq;
    consecutive = part->seq == lastSeq + 1 ? consecutive + 1 : 0;
    lastSeq = part->seq;
  }
  EXPECT_EQ(consecutive, kWanted) << "the stuck viewer keeps taking frames";

  // Once it reads again, what it gets is still whole frames, byte for byte.
  for (int i = 0; i < 5; ++i) {
    auto part = stuck.nextPart(10s);
    ASSERT_TRUE(part) << "part " << i;
    EXPECT_TRUE(service.isCapturedFrame(*part)) << "seq " << part->seq;
  }
}

// The soft limit rises at start to what the connection limit needs, within the hard one, and
// at the hard limit the listener waits for descriptors instead of failing: once connections end,
// accept works again.
TEST(OpenFiles, SoftLimitIsRaisedAndAcceptRecoversAtTheHardLimit) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  rlimit lowered{std::min<rlim_t>(own.rlim_max, 512), own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);  // the service inherits a low soft limit
  {
    RecordedService limited({}, {"--max-connections", "1000"});
    ASSERT_TRUE(limited.process().waitForPort()) << limited.process().stderrText();
    rlimit seen{};
    ASSERT_EQ(::prlimit(limited.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
    EXPECT_EQ(seen.rlim_cur, std::min<rlim_t>(own.rlim_max, 1000 + kDescriptorsBeyondConnections))
        << "with --max-connections 1000";
  }
  RecordedService service;
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  rlimit seen{};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur,
            std::min<rlim_t>(own.rlim_max, kDefaultConnectionLimit + kDescriptorsBeyondConnections));
  ::setrlimit(RLIMIT_NOFILE, &own);

  // Now pin the service to a hard limit a little above what it holds idle, once capture stands
  // still with a full queue, so that the idle count holds every descriptor of the capture.
  ASSERT_TRUE(service.waitForCapturedFrames(8 + 1));
  const ProcessUsage idle = settledUsage(service.pid());
  const rlim_t tight = static_cast<rlim_t>(idle.descriptors) + 20;
  rlimit pinned{tight, tight};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &pinned, nullptr), 0);
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 60; ++i) crowd.push_back(std::make_unique<RawConnection>());  // the backlog takes them
  ASSERT_TRUE(service.process().waitForStderr("Too many open files", 10s)) << service.process().stderrText();

  crowd.clear();
  const ProcessUsage recovered = waitUntilBackTo(service.pid(), idle);
  EXPECT_LE(recovered.descriptors, idle.descriptors);
  service.expectViewerGetsExactFrames(30);
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

}  // namespace
}  // namespace camstream::load
