// The stream endpoint of the real binary, watched by raw viewers and real clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "fakecam_frame.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the service binary once per test and checks its stream endpoint from outside, over TCP on
// the loopback address. Each test calls start(), which launches the process with a record file
// named in its environment and waits for the port; TearDown stops it. Viewers then pull parts from
// the stream, and the tests compare sequence numbers, sizes and checksums with that record, which
// serves as the truth about what was captured and in what order. The last tests use curl and
// ffmpeg as independent clients.
class StreamTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    // The process id keeps test processes that run side by side from sharing a record file. This
    // entry overwrites the caller's, while emplace on the next line keeps a FAKECAM_ONLY that the
    // caller has set.
    env["FAKECAM_RECORD"] = "/tmp/record-" + std::to_string(::getpid());
    env.emplace("FAKECAM_ONLY", "camstream");
    // Set before the service starts, so TearDown removes the file even when the port never opens.
    recordPath_ = env["FAKECAM_RECORD"];
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = env});
    ASSERT_TRUE(service_->waitForPort()) << service_->stderrText();
  }
  void TearDown() override {
    // The service goes first, so that it is no longer running when its record file is unlinked.
    service_.reset();
    if (!recordPath_.empty()) ::unlink(recordPath_.c_str());
  }

  // Every frame the camera handed to the service so far, in capture order.
  std::vector<fakecam::RecordLine> record() const { return readRecord(recordPath_); }

  std::unique_ptr<ServiceProcess> service_;
  std::string recordPath_;
};

std::uint32_t crcOf(const std::string& body) {
  return fakecam::crc32({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

TEST_F(StreamTest, OtherPathsGetTheNotFoundAnswer) {
  start();
  const std::string notFound =
      "404 page not found\n";
  // The path must match exactly: a trailing slash, a deeper path and a longer name that begins
  // with "/stream" all count as other paths.
  for (const char* target : {"/", "/stream/", "/stream/x", "/streams"}) {
    StreamViewer viewer;
    ASSERT_TRUE(viewer.get(target));
    auto head = viewer.readHead();
    ASSERT_TRUE(head) << target;
    EXPECT_EQ(head->statusLine, "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(head->headers["content-type"], "text/plain; charset=utf-8") << target;
    EXPECT_EQ(head->headers["x-content-type-options"], "nosniff") << target;
    EXPECT_EQ(viewer.readBytes(notFound.size()), notFound) << target;
  }
}

TEST_F(StreamTest, ViewerGetsEveryFrameByteForByteInCaptureOrder) {
  start();
  StreamViewer viewer;
  // Neither the query string nor the method may change the answer: this POST has to get the same
  // stream as a plain GET.
  ASSERT_TRUE(viewer.get("/stream?quality=ignored", "POST"));
  auto head = viewer.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(viewer.boundary().size(), 60u) << head->raw;
  EXPECT_EQ(viewer.boundary().find_first_not_of("0123456789abcdef"), std::string::npos);

  std::vector<Part> parts;
  for (int i = 0; i < 45; ++i) {
    auto part = viewer.nextPart();
    ASSERT_TRUE(part) << "part " << i;
    // The delimiter line is 2 dashes, 60 boundary characters and CR LF, 64 bytes; "Content-Type:
    // image/jpeg" with its line end and the blank line adds 28, which makes 92. Later parts also
    // count the CR LF before the dashes, hence 94.
    EXPECT_EQ(part->header.size(), i == 0 ? 92u : 94u);
    parts.push_back(std::move(*part));
  }
  std::vector<fakecam::RecordLine> captured = record();
  // The record may be longer than the parts, since capture runs ahead of the viewer, but it can't
  // be shorter.
  ASSERT_GE(captured.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // One viewer takes every frame, so part i is the i-th frame captured.
    EXPECT_EQ(parts[i].seq, captured[i].seq) << "part " << i;
    EXPECT_EQ(parts[i].body.size(), captured[i].bytes) << "part " << i;
    EXPECT_EQ(crcOf(parts[i].body), captured[i].crc32) << "part " << i;
  }
}

TEST_F(StreamTest, LateViewerFirstGetsTheOldestWaitingFrames) {
  start();
  // Nobody watches: capture fills the queue (8 frames, and one more waits to be pushed) and then
  // stands still.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (record().size() < 8u + 1u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(record().size(), 8u + 1u) << "the queue never filled";
  std::this_thread::sleep_for(500ms);  // at 30 fps, 15 more frames if capture went on
  std::size_t capturedBeforeViewer = record().size();
  // Both bounds together pin the count to exactly 9: the wait above needs at least that many, and
  // this line allows no more after the pause.
  EXPECT_LE(capturedBeforeViewer, 8u + 1u) << "capture must stand still while the queue is full";

  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  std::vector<fakecam::RecordLine> captured = record();
  // Only the 8 queued frames are compared, and they must be the first 8 of the record: a full
  // queue holds capture back and drops nothing old.
  for (std::size_t i = 0; i < 8; ++i) {
    auto part = viewer.nextPart();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->seq, captured[i].seq) << "part " << i;
  }
}

TEST_F(StreamTest, TwoViewersShareTheFramesBetweenThem) {
  start();
  StreamViewer first, second;
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  ASSERT_TRUE(first.readHead());
  ASSERT_TRUE(second.readHead());
  std::vector<std::uint64_t> seenFirst, seenSecond;
  // The second viewer needs its own thread, because both must take frames at the same time. Only
  // this thread touches seenSecond until join().
  std::thread reader([&] {
    for (int i = 0; i < 30; ++i) {
      if (auto part = second.nextPart()) seenSecond.push_back(part->seq);
    }
  });
  for (int i = 0; i < 30; ++i) {
    if (auto part = first.nextPart()) seenFirst.push_back(part->seq);
  }
  reader.join();
  ASSERT_EQ(seenFirst.size(), 30u);
  ASSERT_EQ(seenSecond.size(), 30u);

  // Each viewer contributes 30 numbers, so the set reaches 60 only if no number repeats, within
  // one viewer or across both.
  std::set<std::uint64_t> both(seenFirst.begin(), seenFirst.end());
  both.insert(seenSecond.begin(), seenSecond.end());
  EXPECT_EQ(both.size(), 60u) << "a frame went to both viewers";
  // Once the backlog is gone both wait, and frames alternate between them.
  std::vector<std::uint64_t> order;
  for (const fakecam::RecordLine& frame : record()) order.push_back(frame.seq);
  auto indexOf = [&](std::uint64_t seq) { return std::find(order.begin(), order.end(), seq) - order.begin(); };
  // The first 20 parts are skipped as backlog. After that a distance of 2 in the record means
  // exactly one frame, the other viewer's, lies between two neighbours.
  for (std::size_t i = 20; i + 1 < seenFirst.size(); ++i) {
    EXPECT_EQ(indexOf(seenFirst[i + 1]) - indexOf(seenFirst[i]), 2) << "part " << i;
  }
}

TEST_F(StreamTest, ABrokenViewerDoesNotDisturbAnother) {
  start();
  StreamViewer steady;
  ASSERT_TRUE(steady.get());
  ASSERT_TRUE(steady.readHead());
  // Round 0 drops the connection with an RST, the other two with a normal close. Each time the
  // steady viewer must still get 5 parts.
  for (int round = 0; round < 3; ++round) {
    StreamViewer leaving;
    ASSERT_TRUE(leaving.get());
    ASSERT_TRUE(leaving.readHead());
    ASSERT_TRUE(leaving.nextPart());
    if (round == 0) leaving.reset();
    else leaving.close();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(steady.nextPart()) << "round " << round;
  }
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(steady.nextPart());
  EXPECT_FALSE(service_->waitForExit(0ms));
}

TEST_F(StreamTest, HeadAnswersWithTheStreamTypeAndTakesNoFrame) {
  start();
  StreamViewer peek;
  ASSERT_TRUE(peek.get("/stream", "HEAD"));
  auto head = peek.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  EXPECT_THAT(head->headers["content-type"], StartsWith("multipart/x-mixed-replace; boundary="));
  // An empty result means no body byte came before the close or within the 3 seconds.
  EXPECT_EQ(peek.readUntilClose(3s), "");
  // The frames it did not take are still there for the next viewer.
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  auto part = viewer.nextPart();
  ASSERT_TRUE(part);
  // The first recorded frame is still the next one out, which would fail if the HEAD request had
  // consumed even one.
  EXPECT_EQ(part->seq, record().front().seq);
}

int run(const std::string& command) {
  // system() returns a wait status, not an exit code. A command that did not exit normally gives
  // -1, which matches no expected code.
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StreamTest, CurlReceivesTheMultipartStream) {
  start();
  std::string out = service_->directory() + "/curl.out";
  // curl never sees the end of the stream: it stops at its time limit (28).
  EXPECT_EQ(run("curl -sS -D " + out + ".head -m 2 -o " + out + " http://127.0.0.1:9090/stream"), 28);
  EXPECT_THAT(readFile(out + ".head"), HasSubstr("Content-Type: multipart/x-mixed-replace; boundary="));
  std::string body = readFile(out);
  EXPECT_THAT(body, StartsWith("--"));
  // FF D8 is the JPEG start marker, so the picture has to begin right after the blank line.
  EXPECT_THAT(body, HasSubstr("\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8"));
}

TEST_F(StreamTest, FfmpegDecodesThirtyFrames) {
  start();
  std::string log = service_->directory() + "/ffmpeg.log";
  // Reaching 30 frames ends ffmpeg with 0. If the stream stalls, timeout kills it and returns a
  // nonzero code, so the test can't hang.
  EXPECT_EQ(run("timeout 30 ffmpeg -nostdin -hide_banner -loglevel error -i http://127.0.0.1:9090/stream "
                "-frames:v 30 -f null - 2>" + log),
            0)
      << readFile(log);
  // At this log level ffmpeg prints only errors, so even a decoding error that it recovers from
  // fails the test.
  EXPECT_EQ(readFile(log), "");
}

}  // namespace
}  // namespace camstream::e2e
