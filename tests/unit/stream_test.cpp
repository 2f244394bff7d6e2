// The stream endpoint against an in-memory response that can fail at the N-th write.
#include "delivery/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "status/viewer_status.hpp"
#include "stderr_capture.hpp"

namespace camstream {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

Frame frameOf(std::string_view bytes) { return Frame(bytes.begin(), bytes.end()); }

// The failure a socket reports, wrapped the way the server wraps it, plus one more layer.
Error socketFailure(int errnum) {
  return Error::withErrno("write tcp 127.0.0.1:9090->127.0.0.1:40000: " + Error::fromErrno(errnum).text(),
                          errnum)
      .wrap("response: %w");
}

// Records every write, piece by piece; write number `failAt` (from 1) and every later one fail
// with `failErrno` and write nothing.
class FakeResponse final : public ResponseWriter {
 public:
  explicit FakeResponse(int failAt = 0, int failErrno = 0, bool headerFails = false)
      : failAt_(failAt), failErrno_(failErrno), headerFails_(headerFails) {}

  void setHeader(std::string_view name, std::string_view value) override {
    headers.emplace_back(name, value);
  }

  asio::awaitable<Status> writeHeader(http::status status) override {
    if (!this->status) this->status = status;
    if (headerFails_) co_return socketFailure(failErrno_);
    co_return Status::success();
  }

  asio::awaitable<Status> write(std::span<const ConstBuffer> pieces) override {
    ++attempts;
    if (failAt_ != 0 && attempts >= failAt_) co_return socketFailure(failErrno_);
    std::vector<ConstBuffer>& recorded = writes.emplace_back();
    for (const ConstBuffer& piece : pieces) {
      recorded.push_back(piece);
      body.append(static_cast<const char*>(piece.data()), piece.size());
    }
    co_return Status::success();
  }

  // As a non-blocking socket with this much room: writeNow() takes up to that many bytes per
  // call. Unset: writeNow() cannot write at all, and every frame goes through write().
  std::optional<std::size_t> roomAtOnce;

  std::optional<Immediate> writeNow(std::span<const ConstBuffer> pieces) override {
    if (!roomAtOnce) return std::nullopt;
    ++attempts;
    ++immediateWrites;
    if (failAt_ != 0 && attempts >= failAt_) return Immediate{0, socketFailure(failErrno_)};
    std::size_t room = *roomAtOnce;
    for (const ConstBuffer& piece : pieces) {
      const std::size_t taken = std::min(room, piece.size());
      body.append(static_cast<const char*>(piece.data()), taken);
      room -= taken;
    }
    return Immediate{*roomAtOnce - room, Status::success()};
  }

  void limitUnsentBytes(std::size_t bytes) override { unsentLimits.push_back(bytes); }

  std::optional<http::status> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::size_t> unsentLimits;  // every limitUnsentBytes(), in order
  std::vector<std::vector<ConstBuffer>> writes;  // successful writes only
  std::string body;
  int attempts = 0;  // write() and writeNow() calls
  int immediateWrites = 0;

 private:
  const int failAt_;
  const int failErrno_;
  const bool headerFails_;
};

// A loop on the test's thread whose every run is bounded, so that a coroutine waiting for ever
// (for a frame that never comes) fails its test instead of hanging it. Declare it before any
// queue: a queue destroyed with a coroutine still waiting in it needs that loop alive.
class BoundedLoop {
 public:
  // Runs `task` and everything started before it; false when it has not completed within
  // kPatience. A task that completes returns at once, the patience is spent only on a failure.
  bool completes(asio::awaitable<void> task) {
    bool completed = false;
    start(std::move(task), completed);
    return runUntil(completed);
  }

  // Starts `task`, which sets `done` once it completes, and runs nothing yet.
  void start(asio::awaitable<void> task, bool& done) {
    asio::co_spawn(loop_, std::move(task), [&done](const std::exception_ptr& thrown) {
      if (thrown) ADD_FAILURE() << "a coroutine ended with an exception";
      done = true;
    });
  }

  // Runs whatever is ready to run, waiting for nothing.
  void runReady() {
    loop_.restart();  // a loop that ran out of work stops itself
    loop_.poll();
  }

  // Runs until `done`, for kPatience at most; false when it is not done by then.
  bool runUntil(const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    loop_.restart();
    while (!done && loop_.run_one_until(deadline) != 0) {
    }
    return done;
  }

 private:
  static constexpr auto kPatience = std::chrono::seconds(5);

  asio::io_context loop_;
};

// Writes `frame`'s part; true when it came back written whole.
bool partWritten(BoundedLoop& loop, MultipartWriter& writer, const Frame& frame) {
  std::optional<MultipartWriter::Outcome> outcome;
  auto write = [](MultipartWriter& writer, const Frame& frame,
                  std::optional<MultipartWriter::Outcome>& outcome) -> asio::awaitable<void> {
    outcome = co_await writer.writePart(frame);
  };
  return loop.completes(write(writer, frame, outcome)) && outcome->kind == MultipartWriter::Outcome::Written;
}

std::string firstBlock(const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
}
std::string nextBlock(const std::string& boundary) { return "\r\n" + firstBlock(boundary); }

// "{1}" and "{n}" in `layout` become the first and the later header blocks.
std::string expand(std::string layout, const std::string& boundary) {
  for (auto [token, block] :
       {std::pair{"{1}", firstBlock(boundary)}, std::pair{"{n}", nextBlock(boundary)}}) {
    for (auto at = layout.find(token); at != std::string::npos; at = layout.find(token))
      layout.replace(at, 3, block);
  }
  return layout;
}

TEST(Boundary, IsSixtyLowercaseHexDigitsAndFreshEachTime) {
  Result<std::string> first = newBoundary();
  Result<std::string> second = newBoundary();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_THAT(first.value(), MatchesRegex("[0-9a-f]{60}"));
  EXPECT_THAT(second.value(), MatchesRegex("[0-9a-f]{60}"));
  EXPECT_NE(first.value(), second.value());
}

TEST(MultipartWriter, SendsEachFrameUncopiedWithTheNextPartsHeaderBlock) {
  const std::string boundary(60, 'b');
  BoundedLoop loop;
  FakeResponse sink;
  MultipartWriter writer(sink, boundary, PartHeader{{"Content-Type", "image/jpeg"}});
  const std::vector<Frame> frames{frameOf("A"), frameOf("BB"), frameOf("CCC")};
  for (const Frame& frame : frames) ASSERT_TRUE(partWritten(loop, writer, frame));

  // What starts the body is written alone, later parts start with the frame before.
  ASSERT_EQ(sink.writes.size(), 1 + frames.size());
  ASSERT_EQ(sink.writes[0].size(), 1u);
  EXPECT_EQ(sink.writes[0][0].size(), 92u);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const std::vector<ConstBuffer>& gathered = sink.writes[k + 1];
    ASSERT_EQ(gathered.size(), 2u) << k;
    EXPECT_EQ(gathered[0].data(), frames[k].data()) << "the frame itself, not a copy: " << k;
    EXPECT_EQ(gathered[0].size(), frames[k].size()) << k;
    EXPECT_EQ(gathered[1].size(), 94u) << k;
  }
  EXPECT_EQ(sink.body, expand("{1}A{n}BB{n}CCC{n}", boundary));
}

TEST(MultipartWriter, WritesHeaderLinesInSortedKeyOrder) {
  BoundedLoop loop;
  FakeResponse sink;
  MultipartWriter writer(sink, "b", PartHeader{{"X-B", "2"}, {"Content-Type", "image/jpeg"}, {"A", "1"}});
  ASSERT_TRUE(partWritten(loop, writer, frameOf("F")));
  const std::string lines = "A: 1\r\nContent-Type: image/jpeg\r\nX-B: 2\r\n\r\n";
  EXPECT_EQ(sink.body, "--b\r\n" + lines + "F\r\n--b\r\n" + lines);
}

// A part begun in the hand-over and finished from the coroutine is the same bytes as one written
// either way alone, in both layouts, wherever the socket's room ends: the two share one account
// of how far the part has got.
TEST(MultipartWriter, APartBegunAtOnceAndFinishedLaterHasTheSameBytes) {
  const PartHeader header{{"Content-Type", "image/jpeg"}};
  const std::vector<Frame> frames{frameOf("A"), frameOf("BB"), frameOf("CCC")};
  for (const bool partLength : {false, true}) {
    const MultipartWriter::Layout layout{partLength};
    FakeResponse plain;
    {
      BoundedLoop loop;
      MultipartWriter writer(plain, "b", header, layout, MultipartWriter::Backlog::Least);
      for (const Frame& frame : frames) ASSERT_TRUE(partWritten(loop, writer, frame));
    }
    for (const std::size_t room : {0UL, 1UL, 3UL, 20UL, 1UL << 20}) {
      SCOPED_TRACE("part lengths " + std::to_string(partLength) + ", room " + std::to_string(room));
      BoundedLoop loop;
      FakeResponse sink;
      sink.roomAtOnce = room;
      MultipartWriter writer(sink, "b", header, layout, MultipartWriter::Backlog::Least);
      for (const Frame& frame : frames) {
        if (!writer.takeAtOnce(frame)) {
          ASSERT_TRUE(partWritten(loop, writer, frame));
        }
      }
      EXPECT_EQ(sink.body, plain.body);
      EXPECT_EQ(sink.immediateWrites, 3);
    }
  }
}

// The socket's limit of unsent bytes, as the writer sets it when it is made and as frames come:
// a dealt viewer's is sized for the camera's frames from the start, so that its first part needs
// no raise; a broadcast viewer keeps the least.
TEST(MultipartWriter, SizesTheUnsentBytesCapForTheFramesItExpects) {
  constexpr std::size_t kLeast = 128 * 1024;
  struct Case {
    const char* name;
    MultipartWriter::Backlog backlog;
    std::size_t expectedFrameBytes;
    std::vector<std::size_t> frameBytes;
    std::vector<std::size_t> limits;
  };
  const std::vector<Case> cases{
      {"frames as expected", MultipartWriter::Backlog::OneWholePart, 250000, {250000, 250000}, {4 * 65536}},
      {"frames not known yet", MultipartWriter::Backlog::OneWholePart, 0, {250000, 250000}, {kLeast, 4 * 65536}},
      {"small frames", MultipartWriter::Backlog::OneWholePart, 100000, {100000}, {kLeast}},
      {"a larger frame later", MultipartWriter::Backlog::OneWholePart, 250000, {250000, 400000}, {4 * 65536, 7 * 65536}},
      {"a broadcast", MultipartWriter::Backlog::Least, 250000, {250000}, {kLeast}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BoundedLoop loop;
    FakeResponse sink;
    MultipartWriter writer(sink, "b", PartHeader{{"Content-Type", "image/jpeg"}}, MultipartWriter::Layout{},
                           test.backlog, test.expectedFrameBytes);
    for (std::size_t bytes : test.frameBytes) ASSERT_TRUE(partWritten(loop, writer, Frame(bytes, 0xff)));
    EXPECT_EQ(sink.unsentLimits, test.limits);
  }
}

// Pushes `contents` as frames, as the capture task does.
asio::awaitable<void> pushAll(FrameQueue& queue, std::vector<std::string> contents) {
  for (const std::string& content : contents) EXPECT_TRUE(co_await queue.push(frameOf(content)));
}

class ServeVideoStream : public ::testing::Test {
 protected:
  void TearDown() override { frames = nullptr; }

  static Request requestFor(http::verb method) {
    Request request;
    request.method(method);
    request.target("/stream");
    return request;
  }

  // Runs the handler to its end on the loop; false when it is still going after the patience.
  bool served(FakeResponse& response, const Request& request) {
    return loop_.completes(serveVideoStream(response, request));
  }

  BoundedLoop loop_;  // outlives the queues of the tests
};

TEST_F(ServeVideoStream, FollowsTheFailureTable) {
  const std::string reset = socketFailure(ECONNRESET).text();
  const std::string brokenPipe = socketFailure(EPIPE).text();
  struct Case {
    const char* name;
    http::verb method;
    std::vector<std::string> frames;
    int failAt;  // 0: no write fails
    int failErrno;
    bool headerFails;
    const char* body;
    std::vector<std::string> log;
    std::size_t framesLeft;
  } cases[] = {
      {"every non-empty frame is a part",
       http::verb::get,
       {"", "A", "", "BB"},
       0,
       0,
       false,
       "{1}A{n}BB{n}",
       {"skipping empty frame", "skipping empty frame"},
       0},
      {"a POST streams like a GET", http::verb::post, {"A"}, 0, 0, false, "{1}A{n}", {}, 0},
      {"broken pipe on a frame ends quietly",
       http::verb::get,
       {"A", "B", "C"},
       2,
       EPIPE,
       false,
       "{1}",
       {},
       2},
      {"reset on a frame is logged, the next part start ends it",
       http::verb::get,
       {"A", "", "B", "C"},
       2,
       ECONNRESET,
       false,
       "{1}",
       {"failed to write image: " + reset, "skipping empty frame",
        "failed to create multi-part writer: " + reset},
       1},
      {"reset on a later frame",
       http::verb::get,
       {"A", "B", "C", "D"},
       3,
       ECONNRESET,
       false,
       "{1}A{n}",
       {"failed to write image: " + reset, "failed to create multi-part writer: " + reset},
       1},
      {"broken pipe on the first header block",
       http::verb::get,
       {"A", "B"},
       1,
       EPIPE,
       false,
       "",
       {"failed to create multi-part writer: " + brokenPipe},
       1},
      {"viewer gone before the response headers", http::verb::get, {"A"}, 0, EPIPE, true, "", {}, 1},
      {"HEAD gets the headers and takes no frame", http::verb::head, {"A"}, 0, 0, false, "", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closed behind the frames, so that the handler returns once it has drained them.
    FrameQueue queue(16);
    frames = &queue;
    ASSERT_TRUE(loop_.completes(pushAll(queue, c.frames)));
    queue.close();
    FakeResponse response(c.failAt, c.failErrno, c.headerFails);
    const Request request = requestFor(c.method);
    testing::StderrCapture log;

    ASSERT_TRUE(served(response, request)) << "the handler still runs with the queue closed and drained";

    EXPECT_EQ(response.status, http::status::ok);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Type");
    const std::string& contentType = response.headers[0].second;
    EXPECT_THAT(contentType, MatchesRegex("multipart/x-mixed-replace; boundary=[0-9a-f]{60}"));
    EXPECT_EQ(response.body, expand(c.body, contentType.substr(contentType.find('=') + 1)));
    EXPECT_EQ(log.messages(), c.log);
    EXPECT_EQ(queue.size(), c.framesLeft);
  }
}

// Frames offered one by one while the viewer waits, as the capture offers them: a part the
// viewer's socket takes whole, the first one included, is written in the hand-over, before the
// loop runs anything; the rest of one it takes only part of, and any failure, are the viewer's
// coroutine's, with the same outcome and log lines as a part it writes itself.
TEST_F(ServeVideoStream, WritesEachFrameInTheHandOverAsFarAsTheSocketTakesIt) {
  const std::string reset = socketFailure(ECONNRESET).text();
  const std::string brokenPipe = socketFailure(EPIPE).text();
  struct Case {
    const char* name;
    std::size_t room;
    int failAt;  // counts write() and writeNow(): frame "A" with the first header block is 1
    int failErrno;
    const char* body;
    std::vector<std::string> log;
    int immediateWrites;
    bool wholeAtOnce;  // every part is in the body as soon as its frame is offered
  } cases[] = {
      {"whole parts", 1 << 20, 0, 0, "{1}A{n}BB{n}CCC{n}", {"skipping empty frame"}, 3, true},
      {"one byte at once, the rest later", 1, 0, 0, "{1}A{n}BB{n}CCC{n}", {"skipping empty frame"}, 3, false},
      {"the first header block at once, its frame in part",
       100,
       0,
       0,
       "{1}A{n}BB{n}CCC{n}",
       {"skipping empty frame"},
       3,
       false},
      {"broken pipe on a frame ends quietly", 1 << 20, 2, EPIPE, "{1}A{n}", {}, 2, false},
      {"reset on a frame is logged as any failed frame",
       1 << 20,
       2,
       ECONNRESET,
       "{1}A{n}",
       {"failed to write image: " + reset, "skipping empty frame", "failed to create multi-part writer: " + reset},
       2,
       false},
      {"broken pipe on the first header block",
       1 << 20,
       1,
       EPIPE,
       "",
       {"failed to create multi-part writer: " + brokenPipe},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue queue(16);
    frames = &queue;
    FakeResponse response(c.failAt, c.failErrno);
    response.roomAtOnce = c.room;
    const Request request = requestFor(http::verb::get);
    testing::StderrCapture log;
    bool done = false;
    loop_.start(serveVideoStream(response, request), done);
    loop_.runReady();
    for (const char* content : {"A", "BB", "", "CCC"}) {
      ASSERT_EQ(queue.waitingConsumers(), 1u) << "the viewer does not wait before " << content;
      Frame frame = frameOf(content);
      const std::size_t before = response.body.size();
      ASSERT_TRUE(queue.offer(frame));
      if (c.wholeAtOnce) {
        const std::size_t blocks = frame.empty() ? 0 : (*content == 'A' ? 92 : 0) + 94;
        EXPECT_EQ(response.body.size() - before, frame.size() + blocks) << content;
      }
      loop_.runReady();
      if (done) break;
    }
    queue.close();
    ASSERT_TRUE(loop_.runUntil(done)) << "the handler still runs with the queue closed";

    const std::string& contentType = response.headers.at(0).second;
    EXPECT_EQ(response.body, expand(c.body, contentType.substr(contentType.find('=') + 1)));
    EXPECT_EQ(log.messages(), c.log);
    EXPECT_EQ(response.immediateWrites, c.immediateWrites);
  }
}

// A viewer that comes while the camera sends 250,000-byte frames has its socket's cap sized for
// them before its first part: the part goes in the hand-over without a raise of the limit.
TEST_F(ServeVideoStream, ANewViewersCapFitsTheCamerasFramesBeforeItsFirstPart) {
  FrameQueue queue(1);
  frames = &queue;
  Frame before(250000, 0xff);
  ASSERT_TRUE(queue.offer(before));  // nobody waits: it stays in the queue
  FakeResponse response;
  response.roomAtOnce = 1 << 20;
  const Request request = requestFor(http::verb::get);
  bool done = false;
  loop_.start(serveVideoStream(response, request), done);
  loop_.runReady();
  ASSERT_EQ(queue.waitingConsumers(), 1u) << "the viewer took the queued frame and waits again";
  Frame next(250000, 0xfe);
  ASSERT_TRUE(queue.offer(next));
  EXPECT_EQ(response.immediateWrites, 1);
  queue.close();
  ASSERT_TRUE(loop_.runUntil(done));
  EXPECT_EQ(response.unsentLimits, std::vector<std::size_t>{4 * 65536});
}

// HEAD requests end at once, even with the queue open; the one frame queued shows that neither
// took a frame for its body-less response.
TEST_F(ServeVideoStream, EveryRequestGetsItsOwnBoundary) {
  FrameQueue queue(1);
  frames = &queue;
  ASSERT_TRUE(loop_.completes(pushAll(queue, {"A"})));
  const Request head = requestFor(http::verb::head);
  std::vector<std::string> seen;
  for (int request = 0; request < 2; ++request) {
    FakeResponse response;
    ASSERT_TRUE(served(response, head)) << "request " << request << " waits for frames";
    ASSERT_EQ(queue.size(), 1u) << "request " << request << " took a frame";
    ASSERT_EQ(response.headers.size(), 1u);
    seen.push_back(response.headers[0].second);
  }
  EXPECT_NE(seen[0], seen[1]);
}

TEST_F(ServeVideoStream, WithoutACameraAnswersUnavailable) {
  frames = nullptr;
  FakeResponse response;
  const Request request = requestFor(http::verb::get);
  ASSERT_TRUE(served(response, request));
  EXPECT_EQ(response.status, http::status::service_unavailable);
  EXPECT_THAT(response.headers, IsEmpty());
  EXPECT_EQ(response.attempts, 0);
}

// What the service's state shows of a broadcast viewer: every part begun for it, in the hand-over
// or by its coroutine, and the frames that went by while it was still writing one.
TEST_F(ServeVideoStream, ABroadcastViewerCountsItsPartsAndTheFramesItSkipped) {
  FrameBroadcast broadcast;
  FakeResponse response;
  response.roomAtOnce = 1 << 20;
  const Request request = requestFor(http::verb::get);
  bool done = false;
  const Handler handler = streamHandler(StreamMode{.broadcast = &broadcast, .layout = {}});  // outlives its coroutine
  loop_.start(handler(response, request), done);
  loop_.runReady();
  ASSERT_EQ(status::viewers.count, 1u);
  const status::ViewerStatus& viewer = *status::viewers.first;
  for (const char* content : {"A", "BB", "CCC"}) {  // each written whole in the hand-over
    broadcast.publish(frameOf(content));
    loop_.runReady();
  }
  EXPECT_EQ(viewer.framesSent(), 3u);
  EXPECT_EQ(viewer.bytes(), 6u);
  EXPECT_EQ(viewer.framesSkipped(), 0u);
  response.roomAtOnce = 1;  // the socket takes a byte: the coroutine writes the rest
  broadcast.publish(frameOf("DDDD"));
  broadcast.publish(frameOf("E"));  // go by while it writes DDDD
  broadcast.publish(frameOf("FF"));
  response.roomAtOnce = 1 << 20;
  loop_.runReady();
  EXPECT_EQ(viewer.framesSent(), 5u) << "DDDD, then the newest, FF";
  EXPECT_EQ(viewer.framesSkipped(), 1u) << "E";
  EXPECT_EQ(viewer.bytes(), 12u);
  for (const char* content : {"G", "HH"}) {  // in the hand-over again
    broadcast.publish(frameOf(content));
    loop_.runReady();
  }
  response.roomAtOnce = 1;
  broadcast.publish(frameOf("III"));  // the coroutine's again, right after those
  response.roomAtOnce = 1 << 20;
  loop_.runReady();
  EXPECT_EQ(viewer.framesSent(), 8u);
  EXPECT_EQ(viewer.framesSkipped(), 1u) << "G and HH were sent, not skipped";
  broadcast.close();
  ASSERT_TRUE(loop_.runUntil(done));
  EXPECT_EQ(status::viewers.count, 0u);
}

}  // namespace
}  // namespace camstream
