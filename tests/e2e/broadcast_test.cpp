// The broadcast mode of the real binary (--broadcast): every viewer gets every frame it is ready
// for from one shared copy, a slow viewer skips frames instead of holding them, capture never
// waits for anyone, and /snapshot answers with the newest frame. Checked against the emulated
// camera's record and its clock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "decoded_picture.hpp"
#include "frame_record.hpp"
#include "load_support.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"

namespace camstream::e2e {
namespace {

constexpr std::uint64_t kCameraFPS = 30;  // the emulator's rate for the service's default request
constexpr std::uint64_t kPeriodNs = framePeriodNs(kCameraFPS);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = false;
#else
constexpr bool kInstrumented = true;
#endif
// Sanitizer runtimes keep freed memory (quarantine, shadow) by design: RSS means nothing there.
constexpr bool kRssIsMeaningful = !kInstrumented;

// Frames big enough that a frame held for nothing shows in the service's memory. Where RSS means
// nothing, the camera's own frames: an instrumented viewer in this test reads a megabyte frame
// more slowly than the camera makes the next, and so skips frames for a reason of its own.
constexpr long kMegabyteKiB = 1000000 / 1024;
const std::map<std::string, std::string> kBigFrames =
    kRssIsMeaningful ? std::map<std::string, std::string>{{"FAKECAM_FRAME_BYTES", "1000000"}}
                     : std::map<std::string, std::string>{};

// A camera quick enough for hundreds of viewers to get a few frames each in a moment. A finite
// rate, not FAKECAM_FPS=0: a camera that never lets the capture task wait leaves the service's
// one loop little time for anything else, and a sanitizer build slows that to a crawl.
const std::map<std::string, std::string> kQuickCamera{{"FAKECAM_FPS", "200"}};
const std::vector<std::string> kQuickBroadcast{"--broadcast", "--size", "640x480"};

// For the tests that count every frame: under a sanitizer the uninstrumented camera emulator's
// 1080p encode still goes through the checked memcpy (about 6 ms of CPU a frame), and beside a
// dozen other instrumented tests the service then falls behind for reasons of the emulator's own.
// A smaller picture there; the plain build keeps the full size.
const std::vector<std::string> kEveryFrameBroadcast =
    kInstrumented ? kQuickBroadcast : std::vector<std::string>{"--broadcast"};

class BroadcastTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {"--broadcast"}) {
    service_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{.env = record_.serviceEnv(env), .args = args});
    ASSERT_TRUE(service_->waitForPort()) << service_->stderrText();
  }

  // Polls the record until the camera has handed out frame `seq`.
  bool waitForCapture(std::uint64_t seq, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!record_.holds(seq)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  long rssKiB() const { return load::usageOf(service_->pid()).value_or(load::ProcessUsage{}).rssKiB; }

  FrameRecord record_;
  std::unique_ptr<ServiceProcess> service_;
};

// Asks for `target` and reads the response head.
std::optional<ResponseHead> ask(StreamViewer& viewer, const std::string& target = "/stream",
                                const std::string& method = "GET") {
  if (!viewer.get(target, method)) return std::nullopt;
  return viewer.readHead(10s);
}

// Up to `count` parts, fewer when one does not come in time.
std::vector<Part> readParts(StreamViewer& viewer, int count) {
  std::vector<Part> parts;
  while (static_cast<int>(parts.size()) < count) {
    std::optional<Part> part = viewer.nextPart(5s);
    if (!part) break;
    parts.push_back(std::move(*part));
  }
  return parts;
}

// Whether the parts are consecutive frames: the viewer got every frame the camera made.
// An instrumented service beside a dozen other instrumented tests can fall a frame period or
// more behind now and then, and a viewer behind the camera rightly skips to the newest frame.
// There it must still get most frames, in order: one frame in three, say, is what each of three
// viewers would get if frames were dealt out instead of shared.
::testing::AssertionResult everyFrame(const std::vector<Part>& parts) {
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const bool skipped = parts[i].seq != parts[i - 1].seq + 1;
    if (parts[i].seq <= parts[i - 1].seq || (skipped && !kInstrumented)) {
      return ::testing::AssertionFailure()
             << "frame " << parts[i - 1].seq << " is followed by " << parts[i].seq;
    }
  }
  if (parts.size() < 2) return ::testing::AssertionSuccess();
  const std::uint64_t made = parts.back().seq - parts.front().seq + 1;
  if (4 * parts.size() >= 3 * made) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << parts.size() << " of the " << made << " frames from "
                                       << parts.front().seq << " to " << parts.back().seq;
}

// Whether the camera kept its cadence from the first frame to the last (capture stamps, the
// camera's own clock): a camera whose buffers the service does not hand back waits for one and
// falls behind. A quarter to spare for the emulator's own scheduling on a busy machine.
::testing::AssertionResult keptCadence(std::uint64_t firstSeq, std::uint64_t firstNs, std::uint64_t lastSeq,
                                       std::uint64_t lastNs) {
  const std::uint64_t periods = lastSeq - firstSeq;
  if (periods == 0) return ::testing::AssertionFailure() << "a single frame has no cadence";
  // An instrumented service copies and sends several times slower, beside a dozen other
  // instrumented tests: its pace says nothing there (the plain build keeps the check).
  if (kInstrumented) return ::testing::AssertionSuccess();
  const std::uint64_t spanNs = lastNs - firstNs;
  if (spanNs * 4 <= periods * kPeriodNs * 5) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << periods << " frames took " << spanNs / 1000000 << " ms of camera time";
}

::testing::AssertionResult keptCadence(const std::vector<Part>& parts) {
  if (parts.empty()) return ::testing::AssertionFailure() << "no parts";
  return keptCadence(parts.front().seq, parts.front().monoNs, parts.back().seq, parts.back().monoNs);
}

// The first part of a stream starts with the delimiter, every later one with CR LF before it.
std::string plainPartHeader(const std::string& boundary, bool first) {
  return (first ? "--" : "\r\n--") + boundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
}

TEST_F(BroadcastTest, ThreeViewersGetTheSameFramesEachAtTheCameraRate) {
  start({}, kEveryFrameBroadcast);
  constexpr int kParts = 45;  // a second and a half
  StreamViewer viewers[3];
  for (StreamViewer& viewer : viewers) ASSERT_TRUE(ask(viewer)) << service_->stderrText();
  std::vector<Part> parts[3];
  std::vector<std::thread> readers;
  for (int v = 0; v < 3; ++v) readers.emplace_back([&, v] { parts[v] = readParts(viewers[v], kParts); });
  for (std::thread& reader : readers) reader.join();

  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE("viewer " + std::to_string(v));
    ASSERT_EQ(parts[v].size(), static_cast<std::size_t>(kParts)) << service_->stderrText();
    for (std::size_t i = 0; i < parts[v].size(); ++i) {
      EXPECT_EQ(parts[v][i].header, plainPartHeader(viewers[v].boundary(), i == 0)) << "part " << i;
      EXPECT_TRUE(record_.isCapturedFrame(parts[v][i])) << "part " << i << " seq " << parts[v][i].seq;
    }
    EXPECT_TRUE(everyFrame(parts[v]));
    EXPECT_TRUE(keptCadence(parts[v]));
  }
  // They came within moments of each other, so all but the first frame or two are the same.
  std::uint64_t from = 0, to = UINT64_MAX;
  for (const std::vector<Part>& got : parts) {
    from = std::max(from, got.front().seq);
    to = std::min(to, got.back().seq);
  }
  EXPECT_GE(to, from + kParts - 3) << "the viewers got different frames";
}

TEST_F(BroadcastTest, AViewerThatStopsReadingKeepsNoBacklogAndHoldsUpNobody) {
  start(kBigFrames, kEveryFrameBroadcast);
  StreamViewer stuck;
  int small = 4096;
  ASSERT_EQ(::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(ask(stuck));
  // From here on `stuck` reads nothing: its socket fills, and its writer waits with one frame.
  StreamViewer watchers[2];
  for (StreamViewer& watcher : watchers) ASSERT_TRUE(ask(watcher));
  // Half a second first: by then the allocator holds the few frames in flight at once.
  constexpr int kWarmUp = 15, kParts = kWarmUp + 60;  // sixty frames a backlog for `stuck` would hold
  std::atomic<int> warm{0};
  std::vector<Part> parts[2];
  std::vector<std::thread> readers;
  for (int w = 0; w < 2; ++w) {
    readers.emplace_back([&, w] {
      parts[w] = readParts(watchers[w], kWarmUp);
      ++warm;
      std::vector<Part> more = readParts(watchers[w], kParts - kWarmUp);
      parts[w].insert(parts[w].end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.end()));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (warm < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const long rssBefore = rssKiB();
  for (std::thread& reader : readers) reader.join();
  const long rssAfter = rssKiB();
  std::printf("service RSS %ld KiB, after %d frames %ld KiB\n", rssBefore, kParts - kWarmUp, rssAfter);
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE("watcher " + std::to_string(w));
    ASSERT_EQ(parts[w].size(), static_cast<std::size_t>(kParts)) << service_->stderrText();
    EXPECT_TRUE(everyFrame(parts[w]));
    EXPECT_TRUE(keptCadence(parts[w]));
    EXPECT_TRUE(record_.isCapturedFrame(parts[w].back()));
  }
  if (kRssIsMeaningful) {
    EXPECT_LE(rssAfter - rssBefore, 8 * kMegabyteKiB) << "frames pile up for the stuck viewer";
  }
  EXPECT_FALSE(service_->waitForExit(0ms));
}

// A viewer that comes late starts with the newest frame: at once when somebody is watching, and
// with the next one after everybody left (frames nobody wanted are not kept, and the last one
// sent is no longer the newest). The camera stalls after frame kStallAt - 1, so that "at once"
// and "the next one" are told apart by the record.
struct LateViewerCase {
  const char* name;
  bool someoneWatches;
  std::uint64_t firstSeq;
};

void PrintTo(const LateViewerCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint64_t kStallAt = 20;

class LateViewer : public BroadcastTest, public ::testing::WithParamInterface<LateViewerCase> {};

TEST_P(LateViewer, FirstGetsTheNewestFrame) {
  start({{"FAKECAM_EVENTS", std::to_string(kStallAt) + ":stall=2"}});
  StreamViewer watcher;
  ASSERT_TRUE(ask(watcher));
  std::optional<Part> seen = readUntilSeq(watcher, GetParam().someoneWatches ? kStallAt - 1 : 5);
  ASSERT_TRUE(seen) << service_->stderrText();
  if (GetParam().someoneWatches) {
    ASSERT_EQ(seen->seq, kStallAt - 1);
  } else {
    watcher.close();
    ASSERT_TRUE(waitForCapture(kStallAt - 1));
  }
  ASSERT_FALSE(record_.holds(kStallAt)) << "the stall is over before the late viewer came";

  StreamViewer late;
  ASSERT_TRUE(ask(late));
  std::optional<Part> first = late.nextPart(5s);
  const bool stallWasOver = record_.holds(kStallAt);
  ASSERT_TRUE(first) << service_->stderrText();
  EXPECT_EQ(first->seq, GetParam().firstSeq);
  EXPECT_TRUE(record_.isCapturedFrame(*first));
  if (GetParam().firstSeq < kStallAt) {
    EXPECT_FALSE(stallWasOver) << "it waited for the next frame";
  }
}

INSTANTIATE_TEST_SUITE_P(Broadcast, LateViewer,
                         ::testing::Values(LateViewerCase{"WhileSomebodyWatches", true, kStallAt - 1},
                                           LateViewerCase{"AfterEverybodyLeft", false, kStallAt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BroadcastTest, WhileNobodyWatchesCaptureKeepsTheCameraRateAndKeepsNoFrame) {
  start(kBigFrames);
  // Every buffer has been filled once by now, so the camera's own memory counts from here.
  constexpr std::uint64_t kFrom = 12, kTo = kFrom + 45;
  ASSERT_TRUE(waitForCapture(kFrom)) << "capture stands still while nobody watches";
  const long rssBefore = rssKiB();
  ASSERT_TRUE(waitForCapture(kTo)) << "capture stands still while nobody watches";
  const long rssAfter = rssKiB();
  std::printf("service RSS %ld KiB, after %lu frames %ld KiB\n", rssBefore, kTo - kFrom, rssAfter);

  std::vector<fakecam::RecordLine> lines = record_.lines();
  auto at = [&](std::uint64_t seq) {
    return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.seq == seq; });
  };
  ASSERT_NE(at(kFrom), lines.end());
  ASSERT_NE(at(kTo), lines.end());
  // Each buffer went back at once: the camera never had to wait for one.
  EXPECT_TRUE(keptCadence(kFrom, at(kFrom)->monoNs, kTo, at(kTo)->monoNs));
  if (kRssIsMeaningful) {
    EXPECT_LE(rssAfter - rssBefore, 4 * kMegabyteKiB) << "frames nobody wanted are kept";
  }
}

TEST_F(BroadcastTest, EmptyAndFailedBuffersAreSkippedWithTheLogLine) {
  constexpr std::uint64_t kEmpty = 10, kFailed = 11;
  start({{"FAKECAM_EVENTS", std::to_string(kEmpty) + ":empty," + std::to_string(kFailed) + ":error"}});
  StreamViewer viewer;
  ASSERT_TRUE(ask(viewer));
  std::optional<Part> before = readUntilSeq(viewer, kEmpty - 1);
  ASSERT_TRUE(before) << service_->stderrText();
  ASSERT_EQ(before->seq, kEmpty - 1) << "the viewer came too late to see the empty frames";
  std::optional<Part> after = viewer.nextPart(5s);
  ASSERT_TRUE(after) << service_->stderrText();
  EXPECT_EQ(after->seq, kFailed + 1);
  EXPECT_TRUE(record_.isCapturedFrame(*after));
  const std::string log = service_->stderrText();
  std::size_t skipped = 0;
  for (std::size_t at = log.find("skipping empty frame\n"); at != std::string::npos;
       at = log.find("skipping empty frame\n", at + 1))
    ++skipped;
  EXPECT_EQ(skipped, 2u) << log;
}

enum class Departure { Close, Reset, HalfClose };

void leave(StreamViewer& viewer, Departure departure) {
  if (departure == Departure::HalfClose) ::shutdown(viewer.fd(), SHUT_WR);
  departure == Departure::Reset ? viewer.reset() : viewer.close();
}

// Viewers that take a part or three and leave, each a different way.
int churn(int first, int last, int step) {
  int failures = 0;
  for (int i = first; i < last; i += step) {
    StreamViewer viewer;
    if (!ask(viewer) || readParts(viewer, 1 + i % 3).size() != static_cast<std::size_t>(1 + i % 3))
      ++failures;
    leave(viewer, static_cast<Departure>(i % 3));
  }
  return failures;
}

TEST_F(BroadcastTest, FiveHundredViewersComeAndGoAndLeaveNothingBehind) {
  start(kQuickCamera, kQuickBroadcast);
  const load::ProcessUsage started = load::settledUsage(service_->pid());
  ASSERT_EQ(churn(0, 3, 1), 0);  // the first viewers grow the allocator's arenas
  const load::ProcessUsage idle = load::waitUntilBackTo(service_->pid(), started);

  constexpr int kViewers = 500, kBurst = 100, kWorkers = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] { failures += churn(w, kViewers - kBurst, kWorkers); });
  for (std::thread& worker : workers) worker.join();
  // The rest come all at once and leave all at once.
  std::vector<std::unique_ptr<StreamViewer>> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<StreamViewer>());
  for (auto& viewer : burst) failures += ask(*viewer) ? 0 : 1;
  for (std::size_t i = 0; i < burst.size(); ++i) leave(*burst[i], static_cast<Departure>(i % 3));
  EXPECT_EQ(failures.load(), 0) << service_->stderrText();

  const load::ProcessUsage after = load::waitUntilBackTo(service_->pid(), idle);
  std::printf("idle: descriptors=%d threads=%d rss=%ld KiB; after %d viewers: %d, %d, %ld KiB\n",
              idle.descriptors, idle.threads, idle.rssKiB, kViewers, after.descriptors, after.threads,
              after.rssKiB);
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_LE(after.threads, idle.threads);
  if (kRssIsMeaningful) {
    EXPECT_LE(after.rssKiB, idle.rssKiB + 16 * 1024);
  }
  StreamViewer viewer;
  ASSERT_TRUE(ask(viewer));
  std::vector<Part> parts = readParts(viewer, 10);
  ASSERT_EQ(parts.size(), 10u) << service_->stderrText();
  for (const Part& part : parts) EXPECT_TRUE(record_.isCapturedFrame(part)) << "seq " << part.seq;
}

// ---------------------------------------------------------------- /snapshot

// The snapshot is the newest frame: with somebody watching the one published last, after
// everybody left the next one the camera captures.
struct SnapshotCase {
  const char* name;
  bool someoneWatches;
};

void PrintTo(const SnapshotCase& c, std::ostream* out) { *out << c.name; }

class Snapshot : public BroadcastTest, public ::testing::WithParamInterface<SnapshotCase> {};

// Whether `jpeg` decodes, without a warning, to a picture of the camera's size.
::testing::AssertionResult decodes(const std::string& jpeg) {
  fakecam::Rgb picture = fakecam::decode({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()});
  if (picture.width == 1920 && picture.height == 1080) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "decodes to " << picture.width << "x" << picture.height;
}

TEST_P(Snapshot, IsTheNewestFrameAsOneDecodableJpeg) {
  start();
  StreamViewer watcher;
  ASSERT_TRUE(ask(watcher));
  ASSERT_TRUE(watcher.nextPart(5s)) << service_->stderrText();
  std::atomic<bool> watching{GetParam().someoneWatches};
  std::thread reader;
  if (watching) {
    reader = std::thread([&] {
      while (watching && watcher.nextPart(5s)) {
      }
    });
  } else {
    watcher.close();
    ASSERT_TRUE(waitForCapture(record_.newestSeq().value() + 10));  // a third of a second of nobody
  }
  const std::uint64_t askedNs = monotonicNs();
  const std::uint64_t newest = record_.newestSeq().value();
  StreamViewer client;
  std::optional<ResponseHead> head = ask(client, "/snapshot");
  const std::string body = client.readUntilClose(5s);
  watching = false;
  if (reader.joinable()) reader.join();

  ASSERT_TRUE(head) << service_->stderrText();
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head->headers["content-type"], "image/jpeg");
  EXPECT_EQ(head->headers["cache-control"], "no-store");
  EXPECT_EQ(head->headers["content-length"], std::to_string(body.size()));
  std::optional<fakecam::FrameStamp> stamp =
      fakecam::parseFrameStamp({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  ASSERT_TRUE(stamp) << "not a frame of the camera";
  EXPECT_TRUE(record_.isCapturedFrame(stamp->seq, body)) << "seq " << stamp->seq;
  EXPECT_GE(stamp->seq, GetParam().someoneWatches ? newest : newest + 1);
  EXPECT_GE(stamp->monoNs + 2 * kPeriodNs, askedNs) << "older than two frame periods";
  EXPECT_TRUE(decodes(body));
}

INSTANTIATE_TEST_SUITE_P(Broadcast, Snapshot,
                         ::testing::Values(SnapshotCase{"WhileSomebodyWatches", true},
                                           SnapshotCase{"AfterEverybodyLeft", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BroadcastTest, SnapshotHeadHasTheSameHeadersAndNoBody) {
  // Every frame the same size, so that two snapshots have the same Content-Length.
  start({{"FAKECAM_FRAME_BYTES", "200000"}});
  StreamViewer getter, header;
  std::optional<ResponseHead> got = ask(getter, "/snapshot");
  std::optional<ResponseHead> head = ask(header, "/snapshot", "HEAD");
  ASSERT_TRUE(got) << service_->stderrText();
  ASSERT_TRUE(head) << service_->stderrText();
  EXPECT_EQ(got->headers["content-length"], "200000");
  EXPECT_EQ(head->raw, got->raw);
  EXPECT_EQ(header.readUntilClose(5s), "");
  EXPECT_EQ(getter.readUntilClose(5s).size(), 200000u);
}

TEST_F(BroadcastTest, SnapshotWithoutAnyFrameAnswers503AfterFiveSeconds) {
  start({{"FAKECAM_EVENTS", "0:stall=30"}});  // the first frame never comes while the test runs
  StreamViewer client;
  const auto asked = std::chrono::steady_clock::now();
  std::optional<ResponseHead> head = ask(client, "/snapshot");  // due after 5 s, awaited for 10
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(head) << service_->stderrText();
  EXPECT_EQ(head->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(head->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(client.readUntilClose(5s), "no frame from the camera\n");
  EXPECT_GE(waited, 5s) << "gave up before its five seconds";
}

// A snapshot's answer, and when it came by the clock of the frames' stamps.
struct SnapshotAnswer {
  std::optional<ResponseHead> head;
  std::string body;
  std::uint64_t answeredNs = 0;
  std::optional<fakecam::FrameStamp> stamp;  // of a 200's frame
};

SnapshotAnswer takeSnapshot() {
  StreamViewer client;
  SnapshotAnswer answer;
  answer.head = ask(client, "/snapshot");
  answer.answeredNs = monotonicNs();
  answer.body = client.readUntilClose(5s);
  if (answer.head && answer.head->statusLine == "HTTP/1.1 200 OK")
    answer.stamp = fakecam::parseFrameStamp(
        {reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size()});
  return answer;
}

// While the camera is silent, the last frame is served until it is five seconds old and never
// after: then the answer is 503 with Retry-After, with a viewer attached and without one. Once
// the camera delivers again, so does the snapshot.
TEST_F(BroadcastTest, SnapshotOfAFrameOlderThanFiveSecondsAnswers503) {
  constexpr std::uint64_t kStalledAt = 30;
  constexpr std::uint64_t kMaxAgeNs = 5'000'000'000;
  // Long enough that a service that waits its five seconds for a newer frame before giving up
  // still answers before the camera comes back, twice over.
  start({{"FAKECAM_EVENTS", std::to_string(kStalledAt) + ":stall=20"}});
  auto viewer = std::make_unique<StreamViewer>();
  ASSERT_TRUE(ask(*viewer)) << service_->stderrText();
  std::optional<Part> last = readUntilSeq(*viewer, kStalledAt - 1);
  ASSERT_TRUE(last) << service_->stderrText();
  ASSERT_EQ(last->seq, kStalledAt - 1);
  const std::uint64_t lastNs = last->monoNs;

  // A frame younger than five seconds is served.
  SnapshotAnswer young = takeSnapshot();
  ASSERT_TRUE(young.head) << service_->stderrText();
  EXPECT_EQ(young.head->statusLine, "HTTP/1.1 200 OK");
  ASSERT_TRUE(young.stamp) << "not a frame of the camera";
  EXPECT_EQ(young.stamp->seq, kStalledAt - 1);
  EXPECT_TRUE(record_.isCapturedFrame(young.stamp->seq, young.body));

  // Once it is older, it is not; first with the viewer there, then without anyone.
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(static_cast<std::int64_t>(lastNs + kMaxAgeNs + 200'000'000) -
                               static_cast<std::int64_t>(monotonicNs())));
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "a viewer attached" : "nobody attached");
    if (!attached) viewer.reset();
    const std::uint64_t askedNs = monotonicNs();
    SnapshotAnswer stale = takeSnapshot();
    ASSERT_TRUE(stale.head) << service_->stderrText();
    std::printf("%s: asked when the frame was %.2f s old, answered %s after %.2f s\n",
                attached ? "viewer attached" : "nobody attached", static_cast<double>(askedNs - lastNs) / 1e9,
                stale.head->statusLine.c_str(), static_cast<double>(stale.answeredNs - askedNs) / 1e9);
    ASSERT_FALSE(record_.holds(kStalledAt)) << "the camera came back before the answer: nothing shown";
    EXPECT_EQ(stale.head->statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(stale.head->headers["retry-after"], "1");
    if (stale.stamp) {
      ADD_FAILURE() << "served frame " << stale.stamp->seq << ", "
                    << static_cast<double>(stale.answeredNs - stale.stamp->monoNs) / 1e9 << " s old";
    }
  }

  // The camera delivers again, and the snapshot is a new frame.
  ASSERT_TRUE(waitForCapture(kStalledAt + 1, 20s)) << service_->stderrText();
  SnapshotAnswer fresh = takeSnapshot();
  ASSERT_TRUE(fresh.head) << service_->stderrText();
  EXPECT_EQ(fresh.head->statusLine, "HTTP/1.1 200 OK");
  ASSERT_TRUE(fresh.stamp) << "not a frame of the camera";
  EXPECT_GE(fresh.stamp->seq, kStalledAt);
  EXPECT_TRUE(record_.isCapturedFrame(fresh.stamp->seq, fresh.body));
}

TEST_F(BroadcastTest, WithoutBroadcastThereIsNoSnapshot) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--part-length"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    start({}, args);
    StreamViewer client;
    std::optional<ResponseHead> head = ask(client, "/snapshot");
    ASSERT_TRUE(head) << service_->stderrText();
    EXPECT_EQ(head->statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(client.readBytes(19), "404 page not found\n");
    service_.reset();
  }
}

// ---------------------------------------------------------------- --loops

// With --loops 3 the service runs two further loops, and the viewers are dealt over all three:
// each still gets every frame, byte for byte as the camera made it, and the same ones as the
// others; viewers leave, newcomers take their place, and /snapshot answers beside them.
TEST_F(BroadcastTest, ViewersSpreadOverThreeLoopsGetTheSameFramesAndComeAndGo) {
  std::vector<std::string> args = kEveryFrameBroadcast;
  args.insert(args.end(), {"--loops", "3"});
  start({}, args);
  const load::ProcessUsage idle = load::settledUsage(service_->pid());
  constexpr int kViewers = 6, kParts = 30;
  std::vector<std::unique_ptr<StreamViewer>> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.push_back(std::make_unique<StreamViewer>());
    ASSERT_TRUE(ask(*viewers.back())) << service_->stderrText();
  }
  std::vector<Part> parts[kViewers];
  std::vector<std::thread> readers;
  for (int v = 0; v < kViewers; ++v) readers.emplace_back([&, v] { parts[v] = readParts(*viewers[v], kParts); });
  StreamViewer snapshot;
  std::optional<ResponseHead> head = ask(snapshot, "/snapshot");
  const std::string jpeg = snapshot.readUntilClose(5s);
  for (std::thread& reader : readers) reader.join();

  std::uint64_t from = 0, to = UINT64_MAX;
  for (int v = 0; v < kViewers; ++v) {
    SCOPED_TRACE("viewer " + std::to_string(v));
    ASSERT_EQ(parts[v].size(), static_cast<std::size_t>(kParts)) << service_->stderrText();
    for (std::size_t i = 0; i < parts[v].size(); ++i) {
      EXPECT_EQ(parts[v][i].header, plainPartHeader(viewers[v]->boundary(), i == 0)) << "part " << i;
      EXPECT_TRUE(record_.isCapturedFrame(parts[v][i])) << "part " << i << " seq " << parts[v][i].seq;
    }
    EXPECT_TRUE(everyFrame(parts[v]));
    from = std::max(from, parts[v].front().seq);
    to = std::min(to, parts[v].back().seq);
  }
  EXPECT_GE(to, from + kParts - 3) << "the viewers got different frames";
  ASSERT_TRUE(head) << service_->stderrText();
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  std::optional<fakecam::FrameStamp> stamp =
      fakecam::parseFrameStamp({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()});
  ASSERT_TRUE(stamp) << "not a frame of the camera";
  EXPECT_TRUE(record_.isCapturedFrame(stamp->seq, jpeg));

  // Half of them leave, each a different way; the rest keep watching, and newcomers are served.
  for (int v = 0; v < kViewers; v += 2) leave(*viewers[v], static_cast<Departure>(v % 3));
  for (int v = 0; v < kViewers; v += 2) {
    viewers[v] = std::make_unique<StreamViewer>();
    ASSERT_TRUE(ask(*viewers[v])) << service_->stderrText();
  }
  for (int v = 0; v < kViewers; ++v) {
    std::vector<Part> more = readParts(*viewers[v], 5);
    ASSERT_EQ(more.size(), 5u) << "viewer " << v << ": " << service_->stderrText();
    EXPECT_TRUE(record_.isCapturedFrame(more.back()));
  }
  viewers.clear();
  const load::ProcessUsage after = load::waitUntilBackTo(service_->pid(), idle);
  EXPECT_LE(after.descriptors, idle.descriptors);
  EXPECT_EQ(after.threads, idle.threads) << "the loops' threads live as long as the service";
  EXPECT_FALSE(service_->waitForExit(0ms));
}

}  // namespace
}  // namespace camstream::e2e
