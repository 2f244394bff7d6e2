// The HTTP server: routing and its own answers without a socket, then real clients over real
// sockets on 127.0.0.1 against the stream endpoint, with the server on a loop of its own thread.
#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/awaitable.hpp"
#include "loopback_client.hpp"
#include "stderr_capture.hpp"
#include "delivery/stream.hpp"

// Every sendmsg(2) of this test program, by the bytes it took: the server's calls resolve to this
// definition, which hands them on to libc's, so a test can see how a write reached the kernel.
namespace {
std::mutex sentMutex;
std::vector<std::size_t> sentSizes;
}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using Real = ssize_t (*)(int, const msghdr*, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t sent = real(fd, message, flags);
  if (sent > 0) {
    std::lock_guard lock(sentMutex);
    sentSizes.push_back(static_cast<std::size_t>(sent));
  }
  return sent;
}

namespace camstream {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr auto kPatience = std::chrono::seconds(10);

// Polls `condition` until it holds or the patience runs out.
bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

Request requestFor(http::verb method, std::string_view target) {
  Request request;
  request.method(method);
  request.target(boost::beast::string_view(target.data(), target.size()));
  return request;
}

asio::awaitable<void> answerNothing(ResponseWriter& /*response*/, const Request& /*request*/) { co_return; }

TEST(Routing, TakesTheExactPathOfTheTargetForAnyMethod) {
  asio::io_context loop;  // never run: routing needs no I/O
  HttpServer server(loop.get_executor());
  server.handle("/stream", answerNothing);
  server.handle("/other", answerNothing);
  const Handler* stream = server.route(requestFor(http::verb::get, "/stream"));
  const Handler* other = server.route(requestFor(http::verb::get, "/other"));
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(stream, other);
  struct Case {
    http::verb method;
    const char* target;
    const Handler* expected;
  } cases[] = {
      {http::verb::get, "/stream?x=1", stream},
      {http::verb::post, "/stream", stream},
      {http::verb::head, "/stream", stream},
      {http::verb::delete_, "/stream?", stream},
      {http::verb::get, "http://camera:9090/stream?x=1", stream},
      {http::verb::get, "/", nullptr},
      {http::verb::get, "/stream/", nullptr},
      {http::verb::get, "/stream/x", nullptr},
      {http::verb::get, "/Stream", nullptr},
      {http::verb::get, "//stream", nullptr},
      {http::verb::get, "/stream#x", nullptr},
      {http::verb::get, "http://camera:9090", nullptr},
      {http::verb::get, "http://camera:9090/", nullptr},
      {http::verb::options, "*", nullptr},
      {http::verb::connect, "camera:9090", nullptr},
      {http::verb::get, "stream", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(server.route(requestFor(c.method, c.target)), c.expected) << c.target;
}

// The not-found answer byte for byte: with "Connection: close" when the server closes after it,
// and without its body when it answers a HEAD.
std::string notFoundBytes(bool closing, bool withBody = true) {
  std::string bytes =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Length: 19\r\n";
  if (closing) bytes += "Connection: close\r\n";
  bytes += "\r\n";
  if (withBody) bytes += "404 page not found\n";
  return bytes;
}
const std::string kNotFound = notFoundBytes(false);
const std::string kNotFoundClose = notFoundBytes(true);

TEST(NotFound, IsTheStandardAnswerAndKeepsTheConnectionWhenAsked) {
  struct Case {
    unsigned version;
    const char* connection;
    std::string expected;
  } cases[] = {
      {11, nullptr, kNotFound},
      {11, "close", kNotFoundClose},
      {10, nullptr, kNotFoundClose},
  };
  for (const Case& c : cases) {
    Request request = requestFor(http::verb::get, "/");
    request.version(c.version);
    if (c.connection != nullptr) request.set(http::field::connection, c.connection);
    std::ostringstream bytes;
    bytes << notFoundResponse(request);
    EXPECT_EQ(bytes.str(), c.expected) << c.version << " " << (c.connection ? c.connection : "");
  }
}

// A blocking client socket whose every read gives up after the patience.
class Client : public testing::LoopbackClient {
 public:
  explicit Client(int family = AF_INET) : LoopbackClient(kPatience, family) {}
  explicit Client(std::uint16_t port) : Client() { EXPECT_TRUE(connectTo(port)); }
};

std::string firstBlock(const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
}
std::string nextBlock(const std::string& boundary) { return "\r\n" + firstBlock(boundary); }

// Frames of one size, numbered, with bytes a text-minded writer would mangle.
constexpr std::size_t kFrameSize = 16;
Frame numberedFrame(int number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06d", number);
  std::string text = "\xff\xd8" + std::string(digits) + "\r\n" + std::string(1, '\0') + "--\xff\xd9\n";
  return Frame(text.begin(), text.end());
}
std::string bytesOf(const Frame& frame) { return std::string(frame.begin(), frame.end()); }

// What `result` holds once it is ready; nullopt when it is not within the patience.
template <typename Value>
std::optional<Value> within(std::future<Value> result) {
  if (result.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A server with the stream route on 127.0.0.1 and a port of its own. As in the service, the
// server, the frame queue and every stream handler live on one loop, run by a thread of its own;
// the test thread is the clients' side and reaches the loop only by posting to it, because the
// frame queue is not thread-safe.
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    frames = &queue;
    server.handle("/stream", serveVideoStream);
    configure(server);
    Result<std::uint16_t> bound = server.listen(listenAddress());
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    port = bound.value();
    served = asio::co_spawn(loop, server.serve(), asio::use_future);
    looping = std::thread([this] {
      loop.run();
      loopEnded.set_value();
    });
  }

  void TearDown() override {
    if (looping.joinable()) {
      EXPECT_TRUE(closeQueue()) << "the loop is stuck";  // handlers waiting for a frame return
      server.stop();
      std::optional<Status> end = within(std::move(served));
      EXPECT_TRUE(end) << "the accept loop did not end";
      if (end) {
        EXPECT_FALSE(end->ok());
      }
      EXPECT_TRUE(eventually([this] { return server.activeConnections() == 0; }))
          << server.activeConnections() << " connections still open";
      stopLoop();
    }
    frames = nullptr;
  }

  virtual std::string listenAddress() const { return "127.0.0.1:0"; }
  // Before the server listens: its limits, for fixtures that test them.
  virtual void configure(HttpServer& /*server*/) {}

  // What `step` returns, run on the loop; nullopt when the loop did not get to it in time.
  template <typename Step>
  std::optional<std::invoke_result_t<Step>> onLoop(Step step) {
    return within(asio::post(loop, asio::use_future(std::move(step))));
  }

  // Hands `frame` to the queue on the loop, as the capture task does; false when the queue
  // refused it or the push did not complete in time (a full queue nobody drains). The push
  // coroutine starts only on the loop.
  bool pushFrame(Frame frame) {
    return within(asio::co_spawn(loop, queue.push(std::move(frame)), asio::use_future)).value_or(false);
  }
  void push(int number) { ASSERT_TRUE(pushFrame(numberedFrame(number))) << number; }
  bool closeQueue() {
    return onLoop([this] {
             queue.close();
             return true;
           })
        .has_value();
  }
  std::optional<std::size_t> queuedFrames() {
    return onLoop([this] { return queue.size(); });
  }
  std::optional<std::size_t> waitingViewers() {
    return onLoop([this] { return queue.waitingConsumers(); });
  }

  asio::io_context loop{1};
  FrameQueue queue{8};
  HttpServer server{loop.get_executor()};
  std::uint16_t port = 0;

 private:
  // Joined with a bound: a loop thread that does not end would hang every later test, so the
  // program ends here, with the failure on record.
  void stopLoop() {
    keepRunning.reset();
    loop.stop();
    if (loopEnded.get_future().wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the loop thread does not end";
      std::abort();
    }
    looping.join();
  }

  // run() must not return while a test is between two posts.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(loop);
  std::future<Status> served;
  std::promise<void> loopEnded;
  std::thread looping;
};

TEST_F(LiveServer, StreamsEachFrameTheMomentItArrives) {
  Client viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
  // The headers come before any frame exists.
  const std::string boundary = viewer.readStreamHeaders();
  for (int number = 1; number <= 3; ++number) {
    push(number);
    // Frame k and the delimiter that lets a browser draw it arrive before frame k+1 exists.
    std::string expected =
        (number == 1 ? firstBlock(boundary) : "") + bytesOf(numberedFrame(number)) + nextBlock(boundary);
    EXPECT_EQ(viewer.read(expected.size()), expected) << number;
  }
  ASSERT_TRUE(closeQueue());
  EXPECT_EQ(viewer.readToEnd(), "") << "no closing delimiter; the response ends with the connection";
}

TEST_F(LiveServer, SendsAWholeCameraFrameWithTheNextHeaderInOneSendmsg) {
  {
    std::lock_guard lock(sentMutex);
    sentSizes.clear();  // the servers of earlier tests are gone; this one has sent nothing yet
  }
  Client viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
  const std::string boundary = viewer.readStreamHeaders();
  // Frames handed over while the viewer waits, as the camera's are.
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));
  // A 1080p JPEG is far beyond 64 KiB, where a generic write-all loop cuts its writes.
  const Frame frame(250000, 0x5a);
  const auto sentSoFar = [] {
    std::lock_guard lock(sentMutex);
    return sentSizes;
  };
  // The first frame takes its own part's header block along, every later one only the next's.
  for (std::size_t header : {firstBlock(boundary).size(), std::size_t{0}}) {
    ASSERT_TRUE(pushFrame(frame));
    const std::size_t expected = header + frame.size() + nextBlock(boundary).size();
    ASSERT_EQ(viewer.read(expected).size(), expected);
    // The call returns after the bytes arrived.
    ASSERT_TRUE(eventually([&] {
      std::vector<std::size_t> sent = sentSoFar();
      return !sent.empty() && sent.back() == expected;
    })) << "the last sendmsg sent " << (sentSoFar().empty() ? 0 : sentSoFar().back()) << " bytes, not "
        << expected;
  }
}

TEST_F(LiveServer, HeadGetsTheHeadersAloneAndTakesNoFrame) {
  push(1);
  Client viewer(port);
  ASSERT_TRUE(viewer.send("HEAD /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
  viewer.readStreamHeaders();
  EXPECT_EQ(viewer.readToEnd(), "");
  EXPECT_EQ(queuedFrames(), 1u);
}

TEST_F(LiveServer, AnswersNotFoundAndServesTheNextRequestOnTheConnection) {
  Client client(port);
  ASSERT_TRUE(
      client.send("GET / HTTP/1.1\r\nHost: camera\r\n\r\n"
                  "POST /stream/x HTTP/1.1\r\nHost: camera\r\nContent-Length: 5\r\n\r\nhello"
                  "PUT /x HTTP/1.1\r\nHost: camera\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                  "GET /stream/ HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.readToEnd(), kNotFound + kNotFound + kNotFound + kNotFoundClose);
}

// A HEAD answer announces the length of the body a GET would get and sends none: a body after it
// would be read as the start of the next response on the connection.
TEST_F(LiveServer, HeadForAnyOtherPathGetsTheNotFoundHeadAlone) {
  for (const char* target : {"/", "/stream/", "/stream/x", "/Stream?x=1"}) {
    Client client(port);
    const std::string head = std::string("HEAD ") + target + " HTTP/1.1\r\nHost: camera\r\n";
    ASSERT_TRUE(client.send(head + "\r\n" + head + "Connection: close\r\n\r\n"));
    EXPECT_EQ(client.readToEnd(), notFoundBytes(false, false) + notFoundBytes(true, false)) << target;
  }
}

TEST_F(LiveServer, RefusesMalformedRequestsAndServesTheNextClient) {
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n";
  const std::string tooLong = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  struct Case {
    const char* name;
    std::string request;
    const std::string& answer;
  } cases[] = {
      {"bad bytes", "\x01\x02\x03 / HTTP/1.1\r\n\r\n", badRequest},
      {"bad version", "GET / HTTP/9\r\n\r\n", badRequest},
      {"header without colon", "GET / HTTP/1.1\r\nHost: camera\r\nno colon here\r\n\r\n", badRequest},
      {"header line too long", "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", tooLong},
      {"head just over the limit", "GET / HTTP/1.1\r\nX-Long: " + std::string(8 * 1024, 'a') + "\r\n\r\n", tooLong},
      {"too many headers", "GET / HTTP/1.1\r\n" +
                               [] {
                                 std::string lines;
                                 for (int n = 0; n < 10000; ++n)
                                   lines += "X-" + std::to_string(n) + ": v\r\n";
                                 return lines;
                               }() +
                               "\r\n",
       tooLong},
      {"bad chunk", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", badRequest},
  };
  for (const Case& c : cases) {
    Client client(port);
    ASSERT_TRUE(client.send(c.request)) << c.name;
    EXPECT_THAT(client.readToEnd(), StartsWith(c.answer)) << c.name;
    Client next(port);
    ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(next.readToEnd(), kNotFoundClose) << c.name;
  }
}

// Reads one part of a viewer's stream: the frame number, or -1 for anything else.
int readPart(Client& viewer, const std::string& boundary, bool first) {
  std::string head = first ? viewer.read(firstBlock(boundary).size()) : "";
  std::string frame = viewer.read(kFrameSize);
  std::string tail = viewer.read(nextBlock(boundary).size());
  if (head != (first ? firstBlock(boundary) : "") || tail != nextBlock(boundary) ||
      frame.size() != kFrameSize)
    return -1;
  return std::atoi(frame.substr(2, 6).c_str());
}

TEST_F(LiveServer, TwoViewersShareTheFramesOneEach) {
  Client viewers[2] = {Client(port), Client(port)};
  std::string boundaries[2];
  for (int v = 0; v < 2; ++v) {
    ASSERT_TRUE(viewers[v].send("GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n"));
    boundaries[v] = viewers[v].readStreamHeaders();
  }
  ASSERT_NE(boundaries[0], boundaries[1]);
  std::vector<int> received[2];
  for (int number = 1; number <= 20; ++number) {
    push(number);
    int owner = -1;
    ASSERT_TRUE(eventually([&] {
      for (int v = 0; v < 2; ++v)
        if (viewers[v].readable()) owner = v;
      return owner >= 0;
    })) << number;
    received[owner].push_back(readPart(viewers[owner], boundaries[owner], received[owner].empty()));
    EXPECT_EQ(received[owner].back(), number);
  }
  EXPECT_FALSE(viewers[0].readable() || viewers[1].readable()) << "a frame went to both viewers";
  EXPECT_FALSE(received[0].empty());
  EXPECT_FALSE(received[1].empty());
  EXPECT_EQ(received[0].size() + received[1].size(), 20u);
}

// A 1080p JPEG stands in for any frame; this one is far beyond what the kernel holds in flight on
// one connection (the send buffer grows to tcp_wmem's maximum, 4 MiB by default, plus the
// peer's window), so a viewer that does not read cannot take all of it.
constexpr std::size_t kBeyondSocketBuffers = 16 * 1024 * 1024;

TEST_F(LiveServer, NoPeerHoldsUpTheLoop) {
  testing::StderrCapture log;
  Client stalled(port);
  ASSERT_TRUE(stalled.send("GET /stream HTTP/1.1\r\nHost: cam"));  // and nothing more
  Client stuck;
  stuck.limitReceiveBuffer(4096);
  ASSERT_TRUE(stuck.connectTo(port));
  ASSERT_TRUE(stuck.send("GET /stream HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));
  // The stuck viewer, alone in the line, takes the frame and its handler stays in the write.
  ASSERT_TRUE(pushFrame(Frame(kBeyondSocketBuffers, 0x5a)));
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 0u && queuedFrames() == 0u; }))
      << "the frame left at once or stayed in the queue";

  // Accepting, reading a request and streaming all go on meanwhile, on the one loop thread.
  Client viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\n\r\n"));
  const std::string boundary = viewer.readStreamHeaders();
  for (int number = 1; number <= 3; ++number) {
    push(number);
    EXPECT_EQ(readPart(viewer, boundary, number == 1), number) << "the stuck viewer took a frame";
  }
  Client next(port);
  ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(next.readToEnd(), kNotFoundClose);

  // Only the viewer that reads waits for a frame: the stuck one is still in its write, which
  // fails when it goes away; its stream then ends at once, without taking another frame.
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));
  EXPECT_TRUE(stuck.readable()) << "the stuck viewer got its response head and the start of its frame";
  stuck.reset();
  ASSERT_TRUE(eventually([&] { return server.activeConnections() == 2u; }));  // the viewer and the stalled one
  EXPECT_EQ(waitingViewers(), 1u);
  EXPECT_THAT(log.messages(),
              ElementsAre(MatchesRegex("http: viewer .* is behind: .*"),
                          MatchesRegex("failed to write image: write tcp .*: Connection reset by peer"),
                          MatchesRegex("failed to create multi-part writer: write tcp .*: Connection reset by peer")));
}

struct Departure {
  const char* name;
  bool reset;  // RST instead of FIN
  std::vector<std::string> log;
};

void PrintTo(const Departure& departure, std::ostream* out) { *out << departure.name; }

class ViewerLeaves : public LiveServer, public ::testing::WithParamInterface<Departure> {};

TEST_P(ViewerLeaves, EndingOnlyItsOwnStream) {
  testing::StderrCapture log;
  Client leaving(port), staying(port);
  ASSERT_TRUE(leaving.send("GET /stream HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(staying.send("GET /stream HTTP/1.1\r\n\r\n"));
  const std::string leavingBoundary = leaving.readStreamHeaders();
  const std::string boundary = staying.readStreamHeaders();
  std::vector<int> received;
  auto readStaying = [&] { received.push_back(readPart(staying, boundary, received.empty())); };
  // Feed both until the leaving viewer got a frame, so that its stream is under way.
  int number = 0;
  for (bool leavingGotOne = false; !leavingGotOne;) {
    push(++number);
    ASSERT_TRUE(eventually([&] { return leaving.readable() || staying.readable(); }));
    if (leaving.readable()) {
      ASSERT_EQ(readPart(leaving, leavingBoundary, true), number);
      leavingGotOne = true;
    } else {
      readStaying();
    }
  }
  GetParam().reset ? leaving.reset() : leaving.close();

  // Its handler notices while it waits for a frame, and leaves the line without taking one: every
  // frame from here on goes to the viewer who is there.
  ASSERT_TRUE(eventually([&] { return server.activeConnections() == 1u; }))
      << "the departed viewer's stream did not end";
  EXPECT_EQ(queuedFrames(), 0u);
  const int lastBeforeAlone = number;
  for (int more = 0; more < 3; ++more) push(++number);
  while (received.empty() || (received.back() >= 0 && received.back() < number)) readStaying();
  ASSERT_GE(received.size(), 3u);
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  EXPECT_THAT(std::vector<int>(received.end() - 3, received.end()),
              ElementsAre(lastBeforeAlone + 1, lastBeforeAlone + 2, lastBeforeAlone + 3));

  std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), GetParam().log.size());
  for (std::size_t k = 0; k < messages.size(); ++k)
    EXPECT_THAT(messages[k], MatchesRegex(GetParam().log[k] + "write tcp .*: Connection reset by peer"));
  if (messages.size() == 2) {
    EXPECT_EQ(messages[0].substr(GetParam().log[0].size()), messages[1].substr(GetParam().log[1].size()))
        << "the same cause";
  }
}

INSTANTIATE_TEST_SUITE_P(
    ClosingOrResetting, ViewerLeaves,
    ::testing::Values(
        Departure{"closes", false, {}},
        Departure{"resets", true, {"failed to create multi-part writer: "}}),
    [](const ::testing::TestParamInfo<Departure>& info) { return std::string(info.param.name); });

TEST(Listen, ReportsWhyItCannotListen) {
  asio::io_context loop;  // never run: listen() is synchronous
  HttpServer first(loop.get_executor());
  Result<std::uint16_t> port = first.listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().text();
  const std::string taken = "127.0.0.1:" + std::to_string(port.value());
  struct Case {
    std::string address;
    std::string text;
    int errnum;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: Address already in use", EADDRINUSE},
      {"127.0.0.1", "listen tcp 127.0.0.1: invalid listen address \"127.0.0.1\": expected [HOST]:PORT", 0},
      {":http", "listen tcp :http: invalid listen address \":http\": port \"http\" is not a number from 0 to 65535",
       0},
      {":65536",
       "listen tcp :65536: invalid listen address \":65536\": port \"65536\" is not a number from 0 to 65535", 0},
  };
  for (const Case& c : cases) {
    HttpServer second(loop.get_executor());
    Result<std::uint16_t> refused = second.listen(c.address);
    ASSERT_FALSE(refused.ok()) << c.address;
    EXPECT_EQ(refused.error().text(), c.text);
    EXPECT_EQ(refused.error().is(EADDRINUSE), c.errnum == EADDRINUSE) << c.address;
  }
}

// Without a host the listener takes every local address, IPv4 and IPv6 alike.
class WildcardServer : public LiveServer {
  std::string listenAddress() const override { return ":0"; }
};

TEST_F(WildcardServer, ListensOnIPv4AndIPv6) {
  // Whether this machine has an IPv6 loopback at all: a kernel without IPv6 refuses the socket,
  // one with IPv6 off on lo refuses the bind. Only then may ::1 refuse; with ::1 there, a refused
  // connection is a listener bound to IPv4 alone.
  auto ipv6Loopback = [](std::string& missing) {
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      missing = std::string("socket(AF_INET6): ") + std::strerror(errno);
      return false;
    }
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (!bound) missing = std::string("bind to [::1]: ") + std::strerror(errno);
    ::close(probe);
    return bound;
  };
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
    std::string missing;
    if (family == AF_INET6 && !ipv6Loopback(missing)) GTEST_SKIP() << "no IPv6 loopback here: " << missing;
    Client client(family);
    ASSERT_TRUE(client.connectTo(port)) << std::strerror(errno);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(client.readToEnd(), kNotFoundClose);
  }
}

// A host name stands for each of its addresses, all on the one port: localhost is 127.0.0.1 and,
// where /etc/hosts says so, ::1.
class HostNameServer : public LiveServer {
  std::string listenAddress() const override { return "localhost:0"; }
};

TEST_F(HostNameServer, ListensOnEveryAddressOfTheName) {
  Client v4(AF_INET);
  ASSERT_TRUE(v4.connectTo(port)) << "not on 127.0.0.1";
  ASSERT_TRUE(v4.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(v4.readToEnd(), kNotFoundClose);
  Client v6(AF_INET6);
  if (v6.connectTo(port)) {
    ASSERT_TRUE(v6.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(v6.readToEnd(), kNotFoundClose);
  }
}

TEST_F(LiveServer, OutOfDescriptorsPausesAndServesOnceSomeAreFree) {
  testing::StderrCapture log;
  Client client;  // its descriptor exists before the limit
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor fits under it
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  bool connected = client.connectTo(port);  // completes in the kernel's listen queue
  bool paused = eventually([&] {
    for (const std::string& message : log.messages())
      if (message == "http: accept error: Too many open files; retrying") return true;
    return false;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(paused);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.readToEnd(), kNotFoundClose);
  std::vector<std::string> messages = log.messages();
  const std::string retrying = "http: accept error: Too many open files; retrying";
  EXPECT_EQ(std::count(messages.begin(), messages.end(), retrying), 1) << "one line for the whole shortage";
}

}  // namespace
}  // namespace camstream

namespace camstream {
namespace {

using Milliseconds = std::chrono::milliseconds;

// How long `client` waited for the server to close the connection (FIN or reset), and what it
// read until then.
struct Closed {
  std::string bytes;
  Milliseconds after;
};
Closed waitForClose(Client& client) {
  const auto start = std::chrono::steady_clock::now();
  std::string bytes = client.readToEnd();
  return {std::move(bytes), std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Deadlines short enough to wait out in a test; the service's own are seconds.
constexpr Milliseconds kShortDeadline{300};
constexpr Milliseconds kShortStall{600};
// The server looks at deadlines twice a second, so one is met within half a second of its time.
constexpr Milliseconds kDeadlineSlack{1500};

class ShortDeadlines : public LiveServer {
 protected:
  void configure(HttpServer& bounded) override {
    bounded.setDeadlines({.idle = kShortDeadline, .requestHead = kShortDeadline, .stalledWrite = kShortStall});
  }
};

TEST_F(ShortDeadlines, ConnectionsThatKeepTheServerWaitingAreClosed) {
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // what arrives before the close
  } cases[] = {
      {"sends nothing", "", ""},
      {"stops in its request head", "GET /stream HTTP/1.1\r\nHost: cam", ""},
      {"sends nothing after a kept 404", "GET /x HTTP/1.1\r\nHost: camera\r\n\r\n", kNotFound},
  };
  for (const Case& c : cases) {
    Client client(port);
    ASSERT_TRUE(c.sent.empty() || client.send(c.sent)) << c.name;
    const Closed closed = waitForClose(client);
    EXPECT_EQ(closed.bytes, c.answer) << c.name;
    EXPECT_GE(closed.after, kShortDeadline - Milliseconds(50)) << c.name;
    EXPECT_LT(closed.after, kShortDeadline + kDeadlineSlack) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return server.activeConnections() == 0u; }));
}

TEST_F(ShortDeadlines, ARequestHeadSentAByteAtATimeIsCutOffFromItsFirstByte) {
  Client client(port);
  const auto start = std::chrono::steady_clock::now();
  // A byte every 100 ms: each one is progress, but the head never completes.
  bool open = client.send("G");
  while (open && std::chrono::steady_clock::now() - start < kShortDeadline + kDeadlineSlack) {
    std::this_thread::sleep_for(Milliseconds(100));
    open = client.send("E") && !client.readable();
  }
  EXPECT_FALSE(open) << "the server still takes the head after the deadline";
  EXPECT_EQ(waitForClose(client).bytes, "");
}

// Eight megabytes, twice what a socket's send buffer grows to, read in pauses through a small
// receive buffer, take several stall deadlines to arrive, and the server's write waits for the
// socket most of that time, but every wait sees the peer take bytes; the viewer that never reads
// is cut after one deadline.
TEST_F(ShortDeadlines, AWriteWithoutProgressEndsThatStreamAndASlowViewerKeepsItsOwn) {
  testing::StderrCapture log;
  Client slow;
  slow.limitReceiveBuffer(4096);
  ASSERT_TRUE(slow.connectTo(port));
  ASSERT_TRUE(slow.send("GET /stream HTTP/1.1\r\n\r\n"));
  const std::string boundary = slow.readStreamHeaders();
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));
  const Frame slowFrame(8 * 1024 * 1024, 0x11);
  ASSERT_TRUE(pushFrame(Frame(slowFrame)));
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 0u; })) << "the socket took the whole frame at once";

  Client stuck;
  stuck.limitReceiveBuffer(4096);
  ASSERT_TRUE(stuck.connectTo(port));
  ASSERT_TRUE(stuck.send("GET /stream HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));
  ASSERT_TRUE(pushFrame(Frame(kBeyondSocketBuffers, 0x5a)));
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 0u; }));

  std::string part;
  const std::size_t partSize = firstBlock(boundary).size() + slowFrame.size();
  while (part.size() < partSize) {
    std::string chunk = slow.read(std::min<std::size_t>(64 * 1024, partSize - part.size()));
    ASSERT_FALSE(chunk.empty()) << "the slow viewer was cut off after " << part.size() << " bytes";
    part += chunk;
    std::this_thread::sleep_for(Milliseconds(20));
  }
  EXPECT_EQ(part, firstBlock(boundary) + bytesOf(slowFrame));

  // By now the stuck viewer's write has made no progress for longer than the deadline.
  EXPECT_TRUE(eventually([&] { return server.activeConnections() == 1u; })) << "the stuck stream is still open";
  std::vector<std::string> messages = log.messages();
  std::erase_if(messages, [](const std::string& line) { return line.find(" is behind") != std::string::npos; });
  EXPECT_THAT(messages,
              ElementsAre(MatchesRegex("failed to write image: write tcp .*: no progress for 600 ms"),
                          MatchesRegex("failed to create multi-part writer: write tcp .*: no progress for 600 ms")));
}

constexpr std::size_t kConnectionLimit = 4;

class ConnectionLimit : public LiveServer {
 protected:
  void configure(HttpServer& bounded) override { bounded.limitConnections(kConnectionLimit); }
};

TEST_F(ConnectionLimit, TheOldestSilentConnectionMakesRoomElseTheNewOneIsClosedUnread) {
  testing::StderrCapture log;
  std::vector<std::unique_ptr<Client>> silent;
  for (std::size_t k = 0; k < kConnectionLimit; ++k) silent.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(eventually([&] { return server.activeConnections() == kConnectionLimit; }));

  // Each viewer beyond the limit takes the place of the oldest connection that has sent nothing.
  std::vector<std::unique_ptr<Client>> viewers;
  for (std::size_t k = 0; k < kConnectionLimit; ++k) {
    viewers.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(viewers.back()->send("GET /stream HTTP/1.1\r\n\r\n"));
    viewers.back()->readStreamHeaders();
    EXPECT_EQ(waitForClose(*silent[k]).bytes, "") << "silent connection " << k;
    for (std::size_t later = k + 1; later < kConnectionLimit; ++later)
      EXPECT_FALSE(silent[later]->readable()) << "a newer silent connection went first";
  }
  ASSERT_TRUE(eventually([&] { return waitingViewers() == kConnectionLimit; }));

  // With none of those left, the newcomer goes, unanswered, and the viewers stay.
  Client newcomer(port);
  ASSERT_TRUE(newcomer.send("GET /stream HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(waitForClose(newcomer).bytes, "");
  EXPECT_EQ(waitingViewers(), kConnectionLimit);
  EXPECT_THAT(log.messages(), ElementsAre("http: connection limit of 4 reached: closing idle or new connections "
                                          "(told at most once a minute)"));
}

TEST_F(LiveServer, TheBodyOfARequestForNoRouteIsNotWaitedFor) {
  Client client(port);
  // The client waits for "100 Continue" before it sends its megabyte: the 404 must come now.
  ASSERT_TRUE(client.send("POST /nothing HTTP/1.1\r\nHost: camera\r\nContent-Length: 1000000\r\n"
                          "Expect: 100-continue\r\n\r\n"));
  const Closed closed = waitForClose(client);
  EXPECT_EQ(closed.bytes, kNotFoundClose);
  EXPECT_LT(closed.after, Milliseconds(1000));
}

}  // namespace
}  // namespace camstream

namespace camstream {
namespace {

class SharedWithAPage : public LiveServer {
 protected:
  void configure(HttpServer& server) override { server.allowOrigin("https://dash.example:8123", false); }
};

// A page of that origin may read the stream and the server's own answers from a script, and its
// browser's preflight is answered without credentials.
TEST_F(SharedWithAPage, EveryAnswerNamesTheOriginAndAPreflightIsAnsweredAtOnce) {
  const std::string allowed = "Access-Control-Allow-Origin: https://dash.example:8123\r\n";
  Client viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\n\r\n"));
  EXPECT_THAT(viewer.readUntil("\r\n\r\n"), ::testing::HasSubstr(allowed));

  Client other(port);
  ASSERT_TRUE(other.send("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(other.readToEnd(), ::testing::AllOf(StartsWith("HTTP/1.1 404 Not Found\r\n"), ::testing::HasSubstr(allowed)));

  Client preflight(port);
  ASSERT_TRUE(preflight.send("OPTIONS /stream HTTP/1.1\r\nOrigin: https://dash.example:8123\r\n"
                             "Access-Control-Request-Method: GET\r\n"
                             "Access-Control-Request-Headers: authorization\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(preflight.readToEnd(),
              ::testing::AllOf(StartsWith("HTTP/1.1 204 No Content\r\n"), ::testing::HasSubstr(allowed),
                               ::testing::HasSubstr("Access-Control-Allow-Headers: Authorization\r\n")));
  EXPECT_EQ(queuedFrames(), 0u);
}

}  // namespace
}  // namespace camstream
