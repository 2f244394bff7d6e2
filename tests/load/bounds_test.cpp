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
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "load_support.hpp"
#include "transport.hpp"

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

int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// ---------------------------------------------------------------- deadlines and memory

// What a held connection answers before it is closed.
enum class Reply {
  None,          // nothing at all
  TooLarge,      // 431 once its head is past the limit
  ServerFlight,  // the server's handshake records (ServerHello first), then nothing more
  NoneOrAlert,   // nothing, or a TLS alert
};

// A kind of connection that the service must close at a deadline: all it ever sends, `first`
// bytes of it on connecting and then `piece` bytes every `every`.
struct Holding {
  const char* name;
  int count;
  std::string bytes;
  std::size_t first;
  std::size_t piece;
  Clock::duration every;
  std::chrono::seconds deadline;  // from connecting
  bool wholeDeadline;             // never closed before it: a slow client is given all of it
  Reply reply;
  long costKiB;  // what it may cost the service while held
};

constexpr std::size_t kOversizedHead = 60 * 1000;
constexpr std::size_t kOversizedPiece = 1024;
constexpr auto kOversizedEvery = 200ms;  // past 8 KiB after under 2 s, all 60 KB after 12 s
constexpr std::size_t kDribblePiece = 16;
constexpr auto kDribbleEvery = 500ms;  // some 400 bytes by the deadline
// What a held connection may cost the service while it waits: a few KiB, and one whose head is
// being read the head limit beside them.
constexpr long kSilentCostKiB = 4;
constexpr long kHeadCostKiB = kRequestHeadLimitKiB + 4;
// A handshake under way holds OpenSSL's buffers of a record's size (16 KiB and its overhead):
// the one records are read into, the one they are written from and the one the handshake
// message is put together in, the library's state for the handshake and the connection's own.
constexpr long kHandshakeCostKiB = 3 * 17 + 13;
// What may stay behind 5 s after they all closed.
constexpr long kReleasedSlackKiB = 2 * 1024;

const std::string kHeadStart = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nX-Slow: ";

// The start of a request whose one header value never ends, `size` bytes of it.
std::string endlessHead(std::size_t size) {
  std::string head = kHeadStart.substr(0, std::min(size, kHeadStart.size()));
  head.resize(size, 'a');
  return head;
}

// A ClientHello whose header says it is `announced` bytes long, of which `size` bytes (headers
// of the records that carry it included) are made: the record of the handshake message's header
// alone, as a client may split it, then records of 16 KiB.
std::string announcedHello(std::size_t announced, std::size_t size) {
  const auto byte = [](std::size_t value) { return static_cast<char>(value & 0xff); };
  std::string bytes = {
      '\x16',         '\x03', '\x01', '\x00', '\x04', '\x01', byte(announced >> 16), byte(announced >> 8),
      byte(announced)};
  while (bytes.size() < size) {
    const std::size_t record = std::min<std::size_t>(16384, size - bytes.size() - 5);
    bytes += {'\x16', '\x03', '\x01', byte(record >> 8), byte(record)};
    bytes.append(record, 'a');
  }
  return bytes;
}

std::vector<Holding> holdingsOver(Transport transport) {
  const Holding silent{"silent", 2000, "", 0, 0, 0s, kIdleTimeout, true, Reply::None, kSilentCostKiB};
  if (transport == Transport::Plain)
    return {
        silent,
        {"dribbling a head", 1000, endlessHead(kOversizedHead), kDribblePiece, kDribblePiece, kDribbleEvery,
         kRequestHeadTimeout, true, Reply::None, kHeadCostKiB},
        {"sending 60 KB of head", 1000, endlessHead(kOversizedHead), kOversizedPiece, kOversizedPiece,
         kOversizedEvery, kRequestHeadTimeout, false, Reply::TooLarge, kHeadCostKiB},
    };
  // The handshake counts toward the request head's deadline.
  const std::string& hello = clientHello();
  constexpr std::size_t kHelloStart = 5 + 4 + 2 + 32;  // record and message headers, version, random
  return {
      silent,
      {"sending the start of a ClientHello", 500, hello.substr(0, kHelloStart), kHelloStart, 0, 0s,
       kRequestHeadTimeout, true, Reply::None, kHandshakeCostKiB},
      {"dribbling a ClientHello", 500, hello.substr(0, hello.size() - 1), kDribblePiece, kDribblePiece,
       kDribbleEvery, kRequestHeadTimeout, true, Reply::None, kHandshakeCostKiB},
      {"never answering the server's flight", 500, hello, hello.size(), 0, 0s, kRequestHeadTimeout, true,
       Reply::ServerFlight, kHandshakeCostKiB},
      {"sending 60 KB of ClientHello", 500, announcedHello(kOversizedHead, kOversizedHead), kOversizedPiece,
       kOversizedPiece, kOversizedEvery, kRequestHeadTimeout, false, Reply::NoneOrAlert, kHandshakeCostKiB},
  };
}

struct HeldConnection {
  const Holding* holding;
  std::unique_ptr<RawConnection> connection;
  Clock::time_point started;  // connected, and the first bytes sent if it sends any
  Clock::time_point nextSend;
  std::size_t sent = 0;
  std::string answer;  // what the service wrote, up to a status line
  std::optional<Clock::time_point> closed;
};

// Sends what is due without waiting; a peer that has closed shows when it is read.
void sendDue(HeldConnection& held, Clock::time_point now) {
  const Holding& holding = *held.holding;
  if (held.closed || held.nextSend > now || held.sent >= holding.bytes.size()) return;
  const std::size_t size =
      std::min(held.sent == 0 ? holding.first : holding.piece, holding.bytes.size() - held.sent);
  ssize_t n =
      ::send(held.connection->fd(), holding.bytes.data() + held.sent, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) held.sent += static_cast<std::size_t>(n);
  held.nextSend = now + holding.every;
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

bool isReply(Reply reply, const std::string& answer) {
  switch (reply) {
    case Reply::None:
      return answer.empty();
    case Reply::TooLarge:
      return answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0) == 0;
    case Reply::NoneOrAlert:
      return answer.empty() || answer.rfind("\x15\x03", 0) == 0;
    case Reply::ServerFlight:
      // A handshake record of TLS 1.2's record version, beginning with a ServerHello.
      return answer.size() > 5 && answer.rfind("\x16\x03\x03", 0) == 0 && answer[5] == '\x02';
  }
  return false;
}

class Deadlines : public ::testing::TestWithParam<Transport> {};

TEST_P(Deadlines, SilentAndUnfinishedConnectionsAreClosedInTimeAndTheirMemoryComesBack) {
  const std::vector<Holding> holdings = holdingsOver(GetParam());
  int total = 0, share = 0;
  for (const Holding& holding : holdings) total += holding.count, share = std::gcd(share, holding.count);
  ASSERT_TRUE(allowDescriptors(total + 200)) << "cannot allow enough descriptors";
  RecordedService service({}, serviceArgs(GetParam()));
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  Route route(GetParam());
  BackgroundViewer viewer(route.port());
  ASSERT_TRUE(viewer.waitForParts(30)) << service.process().stderrText();
  const ProcessUsage before = settledUsage(service.pid());
  const long startedKiB = rssAnonOf(service.pid());

  // Interleaved, so that each kind is spread over the whole time it takes to connect them.
  std::vector<const Holding*> pattern;
  for (const Holding& holding : holdings) pattern.insert(pattern.end(), holding.count / share, &holding);
  std::vector<HeldConnection> held;
  held.reserve(total);
  for (int i = 0; i < total; ++i) {
    auto connection = std::make_unique<RawConnection>();
    ASSERT_TRUE(connection->connected()) << "connection " << i;
    const Clock::time_point now = Clock::now();
    held.push_back(
        HeldConnection{pattern[i % pattern.size()], std::move(connection), now, now, 0, {}, std::nullopt});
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

  long capKiB = startedKiB;
  for (const Holding& kind : holdings) {
    SCOPED_TRACE(kind.name);
    capKiB += kind.count * kind.costKiB;
    int count = 0, closedInTime = 0, replied = 0;
    double earliest = 1e9, latest = 0;
    std::string otherAnswer;
    for (const HeldConnection& connection : held) {
      if (connection.holding != &kind) continue;
      ++count;
      if (connection.closed) {
        const double after = secondsOf(*connection.closed - connection.started);
        earliest = std::min(earliest, after);
        latest = std::max(latest, after);
        closedInTime += *connection.closed - connection.started <= kind.deadline + kDeadlineSlack ? 1 : 0;
      }
      if (isReply(kind.reply, connection.answer))
        ++replied;
      else
        otherAnswer = connection.answer;
    }
    const std::string when = latest > 0 ? "after " + std::to_string(earliest).substr(0, 5) + " to " +
                                              std::to_string(latest).substr(0, 5) + " s"
                                        : "none closed";
    std::printf("%s: %d of %d closed within %.0f s (%s); %d answered as expected\n", kind.name, closedInTime,
                count, secondsOf(kind.deadline + kDeadlineSlack), when.c_str(), replied);
    EXPECT_EQ(closedInTime, count);
    EXPECT_EQ(replied, count) << "for instance " << ::testing::PrintToString(otherAnswer.substr(0, 100));
    if (kind.wholeDeadline) {
      EXPECT_GE(earliest, secondsOf(kDeadlineEarliest)) << "closed before its deadline";
    }
  }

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
  std::printf("anonymous memory 5 s after they closed: %ld KiB (%+ld KiB), descriptors=%d (%d before)\n",
              released.rssAnonKiB, released.rssAnonKiB - startedKiB, released.descriptors,
              before.descriptors);
  EXPECT_LE(released.descriptors, before.descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(released.rssAnonKiB, startedKiB + kReleasedSlackKiB)
      << "memory of closed connections stays behind";
#endif
  EXPECT_EQ(viewer.stop(), "") << service.process().stderrText();
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(Bounds, Deadlines, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// ---------------------------------------------------------------- stalled viewers

struct StalledCase {
  const char* name;
  std::vector<std::string> args;
  Transport transport;
  // Whether the case goes on until the stalled-write deadline has cut them, and sees what they
  // held come back: over TLS a stalled viewer's frame waits as records in the service's own
  // memory, not only in the kernel's, so the cut is what gives it back.
  bool untilCut;
};

void PrintTo(const StalledCase& stalled, std::ostream* out) { *out << stalled.name; }

class StalledViewers : public ::testing::TestWithParam<StalledCase> {};

constexpr int kStalledViewers = 200;
constexpr int kStalledReceiveBuffer = 4096;
constexpr long kPerSocketSlack = 16 * 1024;  // the stream's head and a part header beside the frame
constexpr auto kStalledWriteTimeout = 30s;
// What a stalled viewer over TLS may hold in the service beside the records of its frame: its
// session (OpenSSL's record buffers and state) and the connection's own.
constexpr long kStalledSessionCostKiB = 64;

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

// Whether the service has reset or closed `connection`, seen without reading: a read would take
// bytes off a viewer that is meant to read nothing.
bool hungUp(const PeerConnection& connection) {
  pollfd waiting{connection.fd(), POLLRDHUP, 0};
  return ::poll(&waiting, 1, 0) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Viewers that ask for the stream and then never read hold no more than the cap and a frame
// each in the kernel's send queue, and once each has taken what it can, a viewer that reads
// gets every frame again; and, where the case says so, the stalled-write deadline cuts them and
// what they held in the service comes back.
TEST_P(StalledViewers, HoldOnlyTheirCapWhileAHealthyViewerKeepsTheRate) {
  const Transport transport = GetParam().transport;
  ASSERT_TRUE(allowDescriptors(kStalledViewers + 200)) << "cannot allow enough descriptors";
  RecordedService service({}, serviceArgs(transport, GetParam().args));
  ASSERT_TRUE(service.process().waitForPort()) << service.process().stderrText();
  Route route(transport);
  BackgroundViewer healthy(route.port());
  ASSERT_TRUE(healthy.waitForParts(10)) << service.process().stderrText();
  const std::uint16_t healthyPort = route.peerPortAtService(healthy.localPort());
  const ProcessUsage before = settledUsage(service.pid());

  std::vector<std::unique_ptr<PeerConnection>> stalled;
  std::vector<Clock::time_point> lastRead;
  for (int i = 0; i < kStalledViewers; ++i) {
    auto connection = connectOver(transport, kStalledReceiveBuffer);
    ASSERT_TRUE(connection->connected()) << "viewer " << i;
    ASSERT_TRUE(connection->sendAll("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n"));
    PeerConnection::Answer head = connection->read(
        10s, 1 << 16, [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
    ASSERT_THAT(head.bytes, StartsWith("HTTP/1.1 200 OK\r\n")) << "viewer " << i;
    stalled.push_back(std::move(connection));
    lastRead.push_back(Clock::now());
  }
  // From here on they read nothing. Each takes frames until its send queue is full; then the
  // queues stand still.
  const Clock::time_point stalling = Clock::now();
  QueueReading last = readQueues(healthyPort);
  long peakKiB = before.rssAnonKiB;
  bool settled = false;
  while (!settled && Clock::now() < stalling + 30s) {
    std::this_thread::sleep_for(1s);
    QueueReading now = readQueues(healthyPort);
    settled = now.holding == kStalledViewers && now.sendQueue == last.sendQueue;
    last = now;
    peakKiB = std::max(peakKiB, rssAnonOf(service.pid()));
  }
  const Clock::time_point measuring = Clock::now();
  std::printf("stalled viewers: %d of %d hold unsent bytes, %s after %.1f s\n", last.holding, kStalledViewers,
              settled ? "settled" : "still changing", secondsOf(measuring - stalling));
  EXPECT_TRUE(settled) << "the stalled viewers' queues did not stand still within 30 s";

  // A healthy viewer's next two seconds, and the queues meanwhile.
  QueueReading largest = last;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(500ms);
    QueueReading now = readQueues(healthyPort);
    largest.sendQueue = std::max(largest.sendQueue, now.sendQueue);
    largest.wmemQueued = std::max(largest.wmemQueued, now.wmemQueued);
    largest.largestSendQueue = std::max(largest.largestSendQueue, now.largestSendQueue);
    peakKiB = std::max(peakKiB, rssAnonOf(service.pid()));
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

  if (GetParam().untilCut) {
    // What they hold in the service: the frame each write waits with, and its records in a
    // buffer that may be up to twice their size as it grows; and their sessions. None piles up
    // frames.
    const long perViewerKiB =
        static_cast<long>(3 * (frameBytes + frameBytes / 64)) / 1024 + kStalledSessionCostKiB;
    const long capKiB = before.rssAnonKiB + kStalledViewers * perViewerKiB;
    std::printf(
        "anonymous memory: %ld KiB before the stalled viewers, at most %ld KiB while they stall"
        " (%.1f KiB each; cap %ld KiB)\n",
        before.rssAnonKiB, peakKiB, static_cast<double>(peakKiB - before.rssAnonKiB) / kStalledViewers,
        capKiB);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(peakKiB, capKiB);
#endif
    // Every write of theirs has waited since the queues stood still at the latest: each is cut
    // the stalled-write deadline after, and not before that deadline from its last read.
    std::vector<std::optional<Clock::time_point>> cut(stalled.size());
    const auto watchCuts = [&](Clock::time_point until) {
      for (std::size_t left = std::count(cut.begin(), cut.end(), std::nullopt);
           left > 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        for (std::size_t i = 0; i < stalled.size(); ++i) {
          if (!cut[i] && hungUp(*stalled[i])) cut[i] = Clock::now(), --left;
        }
      }
    };
    const auto cutAfterTheirLastRead = [&](double& earliest, double& latest) {
      int count = 0;
      earliest = 1e9, latest = 0;
      for (std::size_t i = 0; i < stalled.size(); ++i) {
        if (!cut[i]) continue;
        ++count;
        earliest = std::min(earliest, secondsOf(*cut[i] - lastRead[i]));
        latest = std::max(latest, secondsOf(*cut[i] - lastRead[i]));
      }
      return count;
    };
    watchCuts(measuring + kStalledWriteTimeout + kDeadlineSlack);
    double earliest = 0, latest = 0;
    const int cutInTime = cutAfterTheirLastRead(earliest, latest);
    std::printf(
        "stalled viewers cut: %d of %d within %.0f s of settling, %.1f to %.1f s after their last read\n",
        cutInTime, kStalledViewers, secondsOf(kStalledWriteTimeout + kDeadlineSlack), earliest, latest);
    EXPECT_EQ(cutInTime, kStalledViewers) << "stalled viewers left after their deadline";
    EXPECT_GE(earliest, secondsOf(kStalledWriteTimeout - 1s)) << "cut before the stalled-write deadline";
    if (cutInTime < kStalledViewers) {  // the memory they held can only come back once they are gone
      watchCuts(measuring + 2 * kStalledWriteTimeout + kDeadlineSlack);
      const int cutLate = cutAfterTheirLastRead(earliest, latest) - cutInTime;
      std::printf("cut later: %d more, the last %.1f s after its last read\n", cutLate, latest);
    }
    const std::string log = service.process().stderrText();
    EXPECT_EQ(countOf(log, "no progress for 30 s"), 2 * kStalledViewers)
        << "each cut logs the failed write and the stream's end\n"
        << log.substr(0, 2000);

    Clock::time_point lastCut = measuring;
    for (const auto& when : cut) lastCut = std::max(lastCut, when.value_or(lastCut));
    std::this_thread::sleep_until(lastCut + 5s);
    const ProcessUsage released = usageOf(service.pid()).value_or(ProcessUsage{});
    std::printf("5 s after the last cut: anonymous memory %ld KiB (%+ld KiB), descriptors=%d (%d before)\n",
                released.rssAnonKiB, released.rssAnonKiB - before.rssAnonKiB, released.descriptors,
                before.descriptors);
    EXPECT_LE(released.descriptors, before.descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(released.rssAnonKiB, before.rssAnonKiB + kReleasedSlackKiB)
        << "the cut viewers' memory stays behind";
#endif
    EXPECT_GE(healthy.partsSince(lastCut).size(), 100u) << "the healthy viewer stopped getting frames";
    EXPECT_EQ(firstGap(healthy.partsSince(measuring)), "");
  }
  EXPECT_EQ(healthy.stop(), "") << service.process().stderrText();
  EXPECT_FALSE(service.process().waitForExit(0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(Bounds, StalledViewers,
                         ::testing::Values(StalledCase{"Default", {}, Transport::Plain, false},
                                           StalledCase{"Broadcast", {"--broadcast"}, Transport::Plain, false},
                                           StalledCase{"TlsDefault", {}, Transport::Tls, true},
                                           StalledCase{
                                               "TlsBroadcast", {"--broadcast"}, Transport::Tls, true}),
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
