// What bounds the service keeps whatever clients do: connections that send nothing or never
// finish their request head are closed after their deadline, a viewer that stops reading holds no
// more than its cap of unsent bytes, viewers that leave free their place in line and their
// descriptor at once, and the connection limit drops idle connections first. Beside all of them a
// normal viewer keeps the camera's full rate, and the memory connections held comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_support.hpp"

namespace camstream::load {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::StartsWith;

// The service's deadlines and caps.
constexpr auto kIdleTimeout = 10s;
constexpr auto kRequestHeadTimeout = 10s;
constexpr long kRequestHeadLimitKiB = 8;
constexpr long kUnsentBytesLimit = 128 * 1024;
// How late a deadline may be kept on a busy machine, and how early it may not be.
constexpr auto kDeadlineSlack = 3s;
constexpr auto kDeadlineEarliest = 9s;
constexpr double kViewerFps = 29;  // of the camera's 30

double secondsOf(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

long rssAnonOf(pid_t pid) { return usageOf(pid).value_or(ProcessUsage{}).rssAnonKiB; }

// Whether every part is byte for byte a captured frame; the first one that is not, otherwise.
::testing::AssertionResult allCaptured(RecordedService& service, const std::vector<ReceivedPart>& parts) {
  for (const ReceivedPart& part : parts) {
    if (!service.isCapturedFrame(part.seq, part.bytes, part.crc))
      return ::testing::AssertionFailure() << "seq " << part.seq << " is not the captured frame";
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- deadlines and memory

// How a held connection behaves: what it sends, and how it must end.
enum class Holder {
  Silent,     // sends nothing: closed after the idle timeout, no answer
  Dribbling,  // a head that grows a few bytes at a time and stays under the limit: closed after
              // the head timeout from its first byte, no answer
  Oversized,  // a head sent a KiB at a time until 60 KB: 431 once past the limit, then closed
};

struct HeldConnection {
  Holder holder;
  std::unique_ptr<RawConnection> connection;
  Clock::time_point started;  // connected, and the first byte sent if it sends any
  Clock::time_point nextSend;
  std::size_t sent = 0;
  std::string answer;  // what the service wrote, up to a status line
  std::optional<Clock::time_point> closed;
};

constexpr int kSilentConnections = 2000;
constexpr int kDribblingConnections = 1000;
constexpr int kOversizedConnections = 1000;
constexpr std::size_t kOversizedHead = 60 * 1000;
constexpr std::size_t kOversizedPiece = 1024;
constexpr auto kOversizedEvery = 200ms;  // past 8 KiB after under 2 s, all 60 KB after 12 s
constexpr std::size_t kDribblePiece = 16;
constexpr auto kDribbleEvery = 500ms;  // some 400 bytes by the deadline
// What a held connection may cost the service while it waits: a few KiB, and one whose head is
// being read the head limit beside them.
constexpr long kSilentCostKiB = 4;
constexpr long kHeadCostKiB = kRequestHeadLimitKiB + 4;
// What may stay behind 5 s after they all closed.
constexpr long kReleasedSlackKiB = 2 * 1024;

const std::string kHeadStart = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nX-Slow: ";

// The next bytes a holder sends; empty when it sends nothing (more).
std::string nextPiece(const HeldConnection& held) {
  std::size_t size = 0;
  switch (held.holder) {
    case Holder::Silent:
      return {};
    case Holder::Dribbling:
      size = kDribblePiece;
      break;
    case Holder::Oversized:
      if (held.sent >= kOversizedHead) return {};
      size = std::min(kOversizedPiece, kOversizedHead - held.sent);
      break;
  }
  // The start of a request whose one header value never ends.
  std::string piece;
  for (std::size_t at = held.sent; at < held.sent + size; ++at)
    piece += at < kHeadStart.size() ? kHeadStart[at] : 'a';
  return piece;
}

// Sends what is due without waiting; a peer that has closed shows when it is read.
void sendDue(HeldConnection& held, Clock::time_point now) {
  if (held.closed || held.nextSend > now) return;
  const std::string piece = nextPiece(held);
  if (piece.empty()) return;
  ssize_t n = ::send(held.connection->fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) held.sent += static_cast<std::size_t>(n);
  held.nextSend = now + (held.holder == Holder::Dribbling ? kDribbleEvery : kOversizedEvery);
}

// Reads what has arrived; notes the close (FIN or RST).
void readArrived(HeldConnection& held, Clock::time_point now) {
  for (;;) {
    char buffer[4096];
    ssize_t n = ::recv(held.connection->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (held.answer.size() < 256) held.answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    held.closed = now;
    return;
  }
}

const char* nameOf(Holder holder) {
  switch (holder) {
    case Holder::Silent:
      return "silent";
    case Holder::Dribbling:
      return "dribbling a head";
    case Holder::Oversized:
      return "sending 60 KB of head";
  }
  return "?";
}

TEST(Deadlines, SilentAndUnfinishedConnectionsAreClosedInTimeAndTheirMemoryComesBack) {
  const int total = kSilentConnections + kDribblingConnections + kOversizedConnections;
  ASSERT_TRUE(allowDescriptors(total + 200)) << "cannot allow enough descriptors";
  RecordedService service;
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  BackgroundViewer viewer;
  ASSERT_TRUE(viewer.waitForParts(30)) << service.process().stderrText();
  settledUsage(service.pid());
  const long startedKiB = rssAnonOf(service.pid());

  std::vector<HeldConnection> held;
  held.reserve(total);
  for (int i = 0; i < total; ++i) {
    // Interleaved, so that each kind is spread over the whole time it takes to connect them.
    const Holder holder = i % 4 < 2 ? Holder::Silent : i % 4 == 2 ? Holder::Dribbling : Holder::Oversized;
    auto connection = std::make_unique<RawConnection>();
    ASSERT_TRUE(connection->connected()) << "connection " << i;
    const Clock::time_point now = Clock::now();
    held.push_back(HeldConnection{holder, std::move(connection), now, now, 0, {}, std::nullopt});
    sendDue(held.back(), now);
  }
  const Clock::time_point holding = held.front().started;
  const Clock::time_point lastStarted = held.back().started;
  std::printf("%d connections made in %.2f s\n", total, secondsOf(lastStarted - holding));

  // Send, read and watch until the service has closed them all, or well past the deadline.
  long peakKiB = startedKiB;
  std::vector<pollfd> waiting;
  std::vector<HeldConnection*> open;
  Clock::time_point nextSample = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    waiting.clear();
    open.clear();
    for (HeldConnection& connection : held) {
      if (connection.closed) continue;
      sendDue(connection, now);
      waiting.push_back(pollfd{connection.connection->fd(), POLLIN | POLLRDHUP, 0});
      open.push_back(&connection);
    }
    if (now >= nextSample) {
      peakKiB = std::max(peakKiB, rssAnonOf(service.pid()));
      nextSample = now + 250ms;
    }
    if (open.empty() || now > lastStarted + kIdleTimeout + kDeadlineSlack + 2s) break;
    if (::poll(waiting.data(), waiting.size(), 50) < 0 && errno != EINTR) break;
    const Clock::time_point polled = Clock::now();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents != 0) readArrived(*open[i], polled);
    }
  }
  const Clock::time_point allClosed = Clock::now();

  for (Holder holder : {Holder::Silent, Holder::Dribbling, Holder::Oversized}) {
    SCOPED_TRACE(nameOf(holder));
    const auto deadline = holder == Holder::Silent ? kIdleTimeout : kRequestHeadTimeout;
    int count = 0, closedInTime = 0, answered431 = 0, answeredElse = 0;
    double earliest = 1e9, latest = 0;
    std::string otherAnswer;
    for (const HeldConnection& connection : held) {
      if (connection.holder != holder) continue;
      ++count;
      if (connection.closed) {
        const double after = secondsOf(*connection.closed - connection.started);
        earliest = std::min(earliest, after);
        latest = std::max(latest, after);
        closedInTime += *connection.closed - connection.started <= deadline + kDeadlineSlack ? 1 : 0;
      }
      if (connection.answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0) == 0) {
        ++answered431;
      } else if (!connection.answer.empty()) {
        ++answeredElse;
        otherAnswer = connection.answer;
      }
    }
    const std::string when = latest > 0 ? "after " + std::to_string(earliest).substr(0, 5) + " to " +
                                              std::to_string(latest).substr(0, 5) + " s"
                                        : "none closed";
    std::printf("%s: %d of %d closed within %.0f s (%s); %d answered 431, %d otherwise\n", nameOf(holder),
                closedInTime, count, secondsOf(deadline + kDeadlineSlack), when.c_str(), answered431,
                answeredElse);
    EXPECT_EQ(closedInTime, count);
    EXPECT_EQ(answeredElse, 0) << otherAnswer.substr(0, 100);
    if (holder == Holder::Oversized) {
      EXPECT_EQ(answered431, count) << "a head past the limit gets 431";
    } else {
      EXPECT_EQ(answered431, 0);
      // A slow client is given its whole deadline.
      EXPECT_GE(earliest, secondsOf(kDeadlineEarliest)) << "closed before its deadline";
    }
  }

  const long capKiB = startedKiB + kSilentConnections * kSilentCostKiB +
                      (kDribblingConnections + kOversizedConnections) * kHeadCostKiB;
  std::printf("anonymous memory: %ld KiB at the start, at most %ld KiB while held (cap %ld KiB)\n",
              startedKiB, peakKiB, capKiB);
// Sanitizer runtimes keep freed memory (quarantine, shadow) by design: RSS means nothing there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(peakKiB, capKiB);
#endif

  // The viewer beside them kept the camera's rate while they were held.
  const std::vector<ReceivedPart> beside = viewer.partsSince(holding);
  std::vector<ReceivedPart> whileHeld;
  std::copy_if(beside.begin(), beside.end(), std::back_inserter(whileHeld),
               [allClosed](const ReceivedPart& part) { return part.arrived <= allClosed; });
  std::printf("viewer while they were held: %zu parts, %.2f fps by the camera's clock\n", whileHeld.size(),
              receivedFps(whileHeld));
  EXPECT_GE(receivedFps(whileHeld), kViewerFps);
  EXPECT_EQ(firstGap(whileHeld), "");
  EXPECT_TRUE(allCaptured(service, whileHeld));

  // How the memory goes back, second by second.
  std::string releasing;
  for (int second = 1; second <= 5; ++second) {
    std::this_thread::sleep_until(allClosed + std::chrono::seconds(second));
    releasing += " " + std::to_string(rssAnonOf(service.pid()));
  }
  std::printf("anonymous memory in the 5 s after they closed, KiB:%s\n", releasing.c_str());
  const ProcessUsage released = usageOf(service.pid()).value_or(ProcessUsage{});
  std::printf("anonymous memory 5 s after they closed: %ld KiB (%+ld KiB), descriptors=%d\n",
              released.rssAnonKiB, released.rssAnonKiB - startedKiB, released.descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(released.rssAnonKiB, startedKiB + kReleasedSlackKiB)
      << "memory of closed connections stays behind";
#endif
  EXPECT_EQ(viewer.stop(), "") << service.process().stderrText();
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

// ---------------------------------------------------------------- stalled viewers

struct StalledCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const StalledCase& stalled, std::ostream* out) { *out << stalled.name; }

class StalledViewers : public ::testing::TestWithParam<StalledCase> {};

constexpr int kStalledViewers = 200;
constexpr int kStalledReceiveBuffer = 4096;
constexpr long kPerSocketSlack = 16 * 1024;  // the stream's head and a part header beside the frame

struct QueueReading {
  int sockets = 0;  // of the stalled viewers
  int holding = 0;  // of them, those with unsent bytes
  long sendQueue = 0;
  long wmemQueued = 0;
  long largestSendQueue = 0;
};

QueueReading readQueues(std::uint16_t healthyPort) {
  QueueReading reading;
  for (const ServiceSocket& socket : serviceSockets().value_or(std::vector<ServiceSocket>{})) {
    if (socket.state != "ESTAB" || socket.peerPort == healthyPort) continue;
    ++reading.sockets;
    reading.holding += socket.sendQueue > 0 ? 1 : 0;
    reading.sendQueue += socket.sendQueue;
    reading.wmemQueued += std::max(0L, socket.wmemQueued);
    reading.largestSendQueue = std::max(reading.largestSendQueue, socket.sendQueue);
  }
  return reading;
}

// Viewers that ask for the stream and then never read hold no more than the cap and a frame
// each in the kernel's send queue, and once each has taken what it can, a viewer that reads
// gets every frame again.
TEST_P(StalledViewers, HoldOnlyTheirCapWhileAHealthyViewerKeepsTheRate) {
  ASSERT_TRUE(allowDescriptors(kStalledViewers + 200)) << "cannot allow enough descriptors";
  RecordedService service({}, GetParam().args);
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  BackgroundViewer healthy;
  ASSERT_TRUE(healthy.waitForParts(10)) << service.process().stderrText();

  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < kStalledViewers; ++i) {
    auto connection = std::make_unique<RawConnection>(kStalledReceiveBuffer);
    ASSERT_TRUE(connection->connected()) << "viewer " << i;
    ASSERT_TRUE(connection->sendAll("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n"));
    RawConnection::Answer head = connection->read(
        10s, 1 << 16, [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
    ASSERT_THAT(head.bytes, StartsWith("HTTP/1.1 200 OK\r\n")) << "viewer " << i;
    stalled.push_back(std::move(connection));
  }
  // From here on they read nothing. Each takes frames until its send queue is full; then the
  // queues stand still.
  const Clock::time_point stalling = Clock::now();
  QueueReading last = readQueues(healthy.localPort());
  bool settled = false;
  while (!settled && Clock::now() < stalling + 30s) {
    std::this_thread::sleep_for(1s);
    QueueReading now = readQueues(healthy.localPort());
    settled = now.holding == kStalledViewers && now.sendQueue == last.sendQueue;
    last = now;
  }
  const Clock::time_point measuring = Clock::now();
  std::printf("stalled viewers: %d of %d hold unsent bytes, %s after %.1f s\n", last.holding, kStalledViewers,
              settled ? "settled" : "still changing", secondsOf(measuring - stalling));
  EXPECT_TRUE(settled) << "the stalled viewers' queues did not stand still within 30 s";

  // A healthy viewer's next two seconds, and the queues meanwhile.
  QueueReading largest = last;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(500ms);
    QueueReading now = readQueues(healthy.localPort());
    largest.sendQueue = std::max(largest.sendQueue, now.sendQueue);
    largest.wmemQueued = std::max(largest.wmemQueued, now.wmemQueued);
    largest.largestSendQueue = std::max(largest.largestSendQueue, now.largestSendQueue);
  }
  std::size_t frameBytes = 0;
  for (const ReceivedPart& part : healthy.parts()) frameBytes = std::max(frameBytes, part.bytes);
  const long perViewer = kUnsentBytesLimit + static_cast<long>(frameBytes);
  const long bound = kStalledViewers * perViewer;
  std::printf(
      "send queues of %d stalled viewers: Send-Q %ld KiB in all (largest %ld KiB), wmem_queued %ld KiB;"
      " bound %ld KiB (%d x (128 KiB + a frame of %zu bytes))\n",
      last.sockets, largest.sendQueue / 1024, largest.largestSendQueue / 1024, largest.wmemQueued / 1024,
      bound / 1024, kStalledViewers, frameBytes);
  EXPECT_EQ(last.sockets, kStalledViewers) << "a stalled viewer was cut before its write timeout";
  EXPECT_LT(largest.sendQueue, bound);
  EXPECT_LT(largest.wmemQueued, bound);
  EXPECT_LE(largest.largestSendQueue, perViewer + kPerSocketSlack);

  (void)healthy.waitForParts(healthy.parts().size() + 30, 10s);
  const std::vector<ReceivedPart> parts = healthy.partsSince(measuring);
  std::printf("healthy viewer after settling: %zu parts, %.2f fps by the camera's clock\n", parts.size(),
              receivedFps(parts));
  EXPECT_GE(parts.size(), 30u) << "the healthy viewer got too few frames to measure its rate";
  EXPECT_GE(receivedFps(parts), kViewerFps);
  EXPECT_EQ(firstGap(parts), "");
  EXPECT_TRUE(allCaptured(service, parts));
  EXPECT_EQ(healthy.stop(), "") << service.process().stderrText();
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(Bounds, StalledViewers,
                         ::testing::Values(StalledCase{"Default", {}},
                                           StalledCase{"Broadcast", {"--broadcast"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- viewers that leave

// Reads whatever has arrived on any of `viewers` for `duration`.
void readFor(const std::vector<std::unique_ptr<StreamViewer>>& viewers, Clock::duration duration) {
  std::vector<pollfd> waiting;
  for (const auto& viewer : viewers) waiting.push_back(pollfd{viewer->fd(), POLLIN, 0});
  for (const Clock::time_point end = Clock::now() + duration; Clock::now() < end;) {
    if (::poll(waiting.data(), waiting.size(), 20) <= 0) continue;
    for (pollfd& one : waiting) {
      char buffer[65536];
      if (one.revents != 0) (void)::recv(one.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    }
  }
}

constexpr int kLeavingViewers = 300;

// Viewers waiting in line for a frame that leave (half with a FIN, half with a RST) leave the
// line at once: the next frame goes to a viewer who is there, and no descriptor of theirs is
// left open.
TEST(LeavingViewers, LeaveTheLineAndTheirDescriptorsAtOnce) {
  ASSERT_TRUE(allowDescriptors(kLeavingViewers + 200)) << "cannot allow enough descriptors";
  RecordedService service;
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  const ProcessUsage idle = settledUsage(service.pid());

  std::vector<std::unique_ptr<StreamViewer>> leaving;
  for (int i = 0; i < kLeavingViewers; ++i) {
    leaving.push_back(std::make_unique<StreamViewer>());
    ASSERT_TRUE(leaving.back()->get()) << "viewer " << i;
  }
  for (auto& viewer : leaving) {
    auto head = viewer->readHead(10s);
    ASSERT_TRUE(head && head->statusLine == "HTTP/1.1 200 OK") << service.process().stderrText();
  }
  readFor(leaving, 1s);  // a frame for some of them; the others wait in line
  for (std::size_t i = 0; i < leaving.size(); ++i) i % 2 == 0 ? leaving[i]->close() : leaving[i]->reset();
  const Clock::time_point left = Clock::now();

  StreamViewer next;
  const Clock::time_point asked = Clock::now();
  ASSERT_TRUE(next.get());
  ASSERT_TRUE(next.readHead(10s)) << service.process().stderrText();
  std::optional<Part> first = next.nextPart(10s);
  const Clock::duration waited = Clock::now() - asked;
  std::printf("the next viewer's first frame: %s after %.3f s\n", first ? "came" : "had not come",
              secondsOf(waited));
  ASSERT_TRUE(first) << "no frame within 10 s: the frames went to the viewers who had left";
  EXPECT_TRUE(service.isCapturedFrame(*first));
  EXPECT_LE(waited, 200ms) << "the frames went to viewers who had left";

  std::this_thread::sleep_until(left + 1s);
  std::optional<std::vector<ServiceSocket>> sockets = serviceSockets();
  ASSERT_TRUE(sockets) << "ss failed";
  const long closeWait = std::count_if(sockets->begin(), sockets->end(), [](const ServiceSocket& socket) {
    return socket.state == "CLOSE-WAIT";
  });
  const ProcessUsage after = usageOf(service.pid()).value_or(ProcessUsage{});
  std::printf("1 s after they left: %ld sockets in CLOSE-WAIT, %d descriptors (%d idle, one viewer)\n",
              closeWait, after.descriptors, idle.descriptors);
  EXPECT_EQ(closeWait, 0);
  EXPECT_LE(after.descriptors, idle.descriptors + 1);
  for (int i = 0; i < 30; ++i) {
    std::optional<Part> part = next.nextPart(5s);
    ASSERT_TRUE(part) << "part " << i << "\n" << service.process().stderrText();
    EXPECT_EQ(part->seq, first->seq + 1 + static_cast<std::uint64_t>(i)) << "a frame went elsewhere";
  }
}

// ---------------------------------------------------------------- the connection limit

constexpr int kConnectionLimit = 100;
const std::string kLimitLine = "http: connection limit of 100 reached: closing idle or new connections";

int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Waits until every connection in [from, to) of `held` has been closed by the service; how many
// of the others are still open is the caller's to check.
bool waitUntilClosed(std::vector<std::unique_ptr<RawConnection>>& held, std::size_t from, std::size_t to,
                     std::chrono::milliseconds limit = 3s) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    bool all = true;
    for (std::size_t i = from; i < to && all; ++i) all = held[i]->closedByPeer();
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int openCount(std::vector<std::unique_ptr<RawConnection>>& held) {
  return static_cast<int>(std::count_if(held.begin(), held.end(),
                                        [](const auto& connection) { return !connection->closedByPeer(); }));
}

// At the limit a new connection takes the place of the oldest one that has sent nothing; with
// none of those left, the new one is closed at once, unanswered. The log says so once.
TEST(ConnectionLimit, DropsTheOldestIdleConnectionThenRefusesNewOnes) {
  ASSERT_TRUE(allowDescriptors(3 * kConnectionLimit + 200)) << "cannot allow enough descriptors";
  RecordedService service({}, {"--max-connections", std::to_string(kConnectionLimit)});
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  const ProcessUsage idle = settledUsage(service.pid());

  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < kConnectionLimit; ++i) {
    silent.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(silent.back()->connected()) << "connection " << i;
    std::this_thread::sleep_for(1ms);  // so that their order is the order the service took them in
  }
  ProcessUsage holding = idle;
  for (int tries = 0; tries < 100 && holding.descriptors < idle.descriptors + kConnectionLimit; ++tries) {
    std::this_thread::sleep_for(50ms);
    holding = usageOf(service.pid()).value_or(ProcessUsage{});
  }
  ASSERT_EQ(holding.descriptors, idle.descriptors + kConnectionLimit) << "the service did not take them all";
  EXPECT_EQ(openCount(silent), kConnectionLimit);

  // A viewer is served: the oldest silent connection made room for it.
  std::vector<std::unique_ptr<StreamViewer>> viewers;
  viewers.push_back(std::make_unique<StreamViewer>());
  ASSERT_TRUE(viewers.back()->get());
  auto head = viewers.back()->readHead(5s);
  ASSERT_TRUE(head) << service.process().stderrText();
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  ASSERT_TRUE(viewers.back()->nextPart(10s)) << service.process().stderrText();
  EXPECT_TRUE(waitUntilClosed(silent, 0, 1)) << "the oldest silent connection is still open";
  EXPECT_EQ(openCount(silent), kConnectionLimit - 1);

  // Viewers up to the limit, each in the place of the oldest silent connection left.
  for (int i = 1; i < kConnectionLimit; ++i) {
    viewers.push_back(std::make_unique<StreamViewer>());
    ASSERT_TRUE(viewers.back()->get()) << "viewer " << i;
    auto answer = viewers.back()->readHead(5s);
    ASSERT_TRUE(answer) << "viewer " << i << "\n" << service.process().stderrText();
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK") << "viewer " << i;
  }
  EXPECT_TRUE(waitUntilClosed(silent, 0, silent.size())) << openCount(silent) << " silent ones still open";

  // Beyond the limit, with nobody idle, new connections are closed at once without an answer.
  for (int i = 0; i < 3; ++i) {
    RawConnection extra;
    ASSERT_TRUE(extra.connected());
    const Clock::time_point asked = Clock::now();
    (void)extra.sendAll("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n", 1s);
    RawConnection::Answer answer = extra.read(5s);
    const Clock::duration waited = Clock::now() - asked;
    std::printf("connection %d beyond the limit: closed %s after %.3f s, %zu bytes answered\n", i + 1,
                answer.closed ? "yes" : "no", secondsOf(waited), answer.bytes.size());
    EXPECT_TRUE(answer.closed) << "connection " << i;
    EXPECT_EQ(answer.bytes, "") << "connection " << i;
    EXPECT_LE(waited, 1s) << "connection " << i;
  }
  // The viewers were not touched: each still has its connection, and frames go on being dealt.
  const ProcessUsage full = usageOf(service.pid()).value_or(ProcessUsage{});
  EXPECT_EQ(full.descriptors, idle.descriptors + kConnectionLimit);
  const std::string log = service.process().stderrText();
  EXPECT_EQ(countOf(log, kLimitLine), 1) << log;
  EXPECT_TRUE(viewers.back()->nextPart(15s)) << service.process().stderrText();
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

}  // namespace
}  // namespace camstream::load
