// Who may watch: the guess limiter and the cache of verified credentials on a clock the test
// sets, the query's key, then the gate of a real users file in front of a live server on
// 127.0.0.1 with real client sockets (some from other loopback addresses, which the limiter
// counts apart).
#include "access/access.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/awaitable.hpp"
#include "loopback_client.hpp"
#include "stderr_capture.hpp"
#include "delivery/stream.hpp"

namespace camstream {
namespace {

namespace asio = boost::asio;
using access::Clock;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// ------------------------------------------------------------------ GuessLimiter

TEST(GuessLimiter, TenRefusalsThenAWaitUntilTheWindowEndsPerIPv4AddressOrIPv6Network) {
  GuessLimiter limiter(64, access::kRefusalsAllowed, access::kGuessWindow);
  const Clock::time_point start = Clock::now();
  // At `at` seconds, `client` is refused `refusals` times, and must then wait `wait` seconds.
  struct Step {
    double at;
    const char* client;
    int refusals;
    long wait;
  };
  const Step steps[] = {
      {0, "192.0.2.1", 9, 0},   // nine: it may go on
      {9, "192.0.2.1", 1, 51},  // the tenth: until the window's end (0 + 60)
      {9, "192.0.2.2", 0, 0},   // its neighbour is not it
      {30, "192.0.2.1", 0, 30},
      {59.5, "192.0.2.1", 0, 1},  // rounded up: never asked back too early
      {60, "192.0.2.1", 0, 0},    // the window is over
      {61, "192.0.2.1", 1, 0},    // a new window begins with this refusal
      {62, "192.0.2.1", 8, 0},    // nine in it
      {70, "192.0.2.1", 1, 51},   // ten: until 61 + 60
      {0, "2001:db8:1:2::1", 10, 60},
      {0, "2001:db8:1:2:ffff:ffff:ffff:ffff", 0, 60},  // the same /64: one host holds all of it
      {0, "2001:db8:1:3::1", 0, 0},                    // the next /64 is another client
      {0, "2001:db8:1:3::1", 10, 60},
      // The IPv6 network whose first bytes spell 10.0.0.1 does not hold back that IPv4 address.
      {0, "a00:1::", 10, 60},
      {0, "10.0.0.1", 0, 0},
      {0, "10.0.0.1", 3, 0},
      {0, "a00:1::", 0, 60},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.client) + " at " + std::to_string(s.at) + " s");
    const auto now = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at));
    for (int i = 0; i < s.refusals; ++i) limiter.refused(ip(s.client), now);
    EXPECT_EQ(limiter.waitFor(ip(s.client), now), std::chrono::seconds(s.wait));
  }
}

TEST(GuessLimiter, HoldsItsBoundUnderAHundredThousandAddressesForgettingTheLeastRecentFirst) {
  GuessLimiter limiter(access::kGuessTableSize, access::kRefusalsAllowed, access::kGuessWindow);
  const Clock::time_point start = Clock::now();
  const auto refuseTen = [&](const asio::ip::address& client, Clock::time_point now) {
    for (unsigned i = 0; i < access::kRefusalsAllowed; ++i) limiter.refused(client, now);
  };
  const asio::ip::address forgotten = ip("198.51.100.1");
  const asio::ip::address returning = ip("2001:db8:ffff:ffff::1");
  refuseTen(forgotten, start);
  refuseTen(returning, start);
  ASSERT_GT(limiter.waitFor(forgotten, start).count(), 0);
  // A crowd of one refusal each, IPv4 addresses and IPv6 networks in turn; the returning client
  // is refused again every now and then, well before the crowd could push it out.
  constexpr std::uint32_t kCrowd = 100'000;
  asio::ip::address last;
  for (std::uint32_t i = 0; i < kCrowd; ++i) {
    const Clock::time_point now = start + std::chrono::milliseconds(i / 100);
    if (i % 2 == 0) {
      last = asio::ip::address_v4(0x0a000000u + i);  // 10.0.0.0 on
    } else {
      asio::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
      bytes[4] = static_cast<unsigned char>(i >> 24);
      bytes[5] = static_cast<unsigned char>(i >> 16);
      bytes[6] = static_cast<unsigned char>(i >> 8);
      bytes[7] = static_cast<unsigned char>(i);
      bytes[15] = 1;
      last = asio::ip::address_v6(bytes);
    }
    limiter.refused(last, now);
    if (i % 1000 == 0) limiter.refused(returning, now);
    ASSERT_LE(limiter.size(), access::kGuessTableSize) << "after " << i + 1;
  }
  const Clock::time_point end = start + std::chrono::milliseconds(kCrowd / 100);
  EXPECT_EQ(limiter.size(), access::kGuessTableSize);
  EXPECT_EQ(limiter.waitFor(forgotten, end), 0s) << "the least recently heard from goes first";
  EXPECT_GT(limiter.waitFor(returning, end).count(), 0) << "one heard from lately is kept";
  refuseTen(last, end);
  EXPECT_GT(limiter.waitFor(last, end).count(), 0);
  EXPECT_EQ(limiter.size(), access::kGuessTableSize);
}

// ------------------------------------------------------------------ VerifiedCredentials

TEST(VerifiedCredentials, KeepsAHeaderForItsLifetimeTheNewestOnesAndNothingAfterClear) {
  const Clock::time_point start = Clock::now();
  VerifiedCredentials verified(3, std::chrono::seconds(600));
  const std::string alice = "Basic YWxpY2U6c2VjcmV0";  // alice:secret
  EXPECT_FALSE(verified.contains(alice, start));
  verified.add(alice, start);
  EXPECT_TRUE(verified.contains(alice, start));
  EXPECT_TRUE(verified.contains(alice, start + 600s - 1ns));
  // The very same bytes only: another case of the scheme is another header.
  EXPECT_FALSE(verified.contains("basic YWxpY2U6c2VjcmV0", start));
  EXPECT_FALSE(verified.contains(alice + " ", start));
  EXPECT_FALSE(verified.contains(alice, start + 600s)) << "expired";
  EXPECT_FALSE(verified.contains(alice, start)) << "an expired entry is gone, not back when the clock is";

  // Bounded: the one added (or added again) longest ago goes first.
  verified.add("one", start);
  verified.add("two", start + 1s);
  verified.add("three", start + 2s);
  verified.add("one", start + 3s);  // now the newest
  verified.add("four", start + 4s);
  const Clock::time_point now = start + 5s;
  EXPECT_FALSE(verified.contains("two", now));
  EXPECT_TRUE(verified.contains("one", now));
  EXPECT_TRUE(verified.contains("three", now));
  EXPECT_TRUE(verified.contains("four", now));
  // Added again, its lifetime starts again.
  EXPECT_TRUE(verified.contains("one", start + 3s + 600s - 1ns));

  verified.clear();
  for (const char* header : {"one", "three", "four"}) EXPECT_FALSE(verified.contains(header, now)) << header;
  verified.add("five", now);
  EXPECT_TRUE(verified.contains("five", now)) << "usable again after clear()";
}

// ------------------------------------------------------------------ queryParameter

TEST(QueryParameter, TheValueOfTheFirstParameterOfExactlyThatName) {
  struct Case {
    const char* target;
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {"/stream?key=abc", "abc"},
      {"/snapshot?key=abc", "abc"},
      {"/stream?size=1&key=abc", "abc"},
      {"/stream?key=abc&size=1", "abc"},
      {"/stream?key=first&key=second", "first"},
      {"/stream?key=", ""},  // there, and empty: a key that matches none
      {"/stream?key=&key=abc", ""},
      {"/stream?keys=abc", std::nullopt},
      {"/stream?akey=abc", std::nullopt},
      {"/stream?key", std::nullopt},
      {"/stream?Key=abc", std::nullopt},
      {"/stream&key=abc", std::nullopt},  // no query at all
      {"/stream", std::nullopt},
      {"/stream?", std::nullopt},
      {"/stream?&&key=abc", "abc"},
      {"/stream?x=key=abc", std::nullopt},
      {"http://camera:9090/stream?key=abc", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(queryParameter(c.target, "key"), c.key) << c.target;
}

// ------------------------------------------------------------------ the gate, live

constexpr auto kPatience = std::chrono::seconds(10);

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience) {
  for (auto deadline = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

template <typename Value>
std::optional<Value> within(std::future<Value> result) {
  if (result.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return result.get();
}

std::string base64(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t at = 0; at < text.size(); at += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(text[at]) << 16;
    if (at + 1 < text.size()) group |= static_cast<std::uint8_t>(text[at + 1]) << 8;
    if (at + 2 < text.size()) group |= static_cast<std::uint8_t>(text[at + 2]);
    encoded += kAlphabet[(group >> 18) & 63];
    encoded += kAlphabet[(group >> 12) & 63];
    encoded += at + 1 < text.size() ? kAlphabet[(group >> 6) & 63] : '=';
    encoded += at + 2 < text.size() ? kAlphabet[group & 63] : '=';
  }
  return encoded;
}

std::string basic(std::string_view name, std::string_view password) {
  return "Basic " + base64(std::string(name) + ":" + std::string(password));
}

// A request for `target` with an Authorization header when `authorization` is not empty.
std::string requestFor(const std::string& target, const std::string& authorization = "",
                       const std::string& method = "GET") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: camera\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  return request + "\r\n";
}

// A client from 127.0.0.1 or another loopback address.
class Client : public testing::LoopbackClient {
 public:
  explicit Client(std::uint16_t port, const char* from = "127.0.0.1") : LoopbackClient(kPatience) {
    EXPECT_TRUE(bindTo(from)) << from;
    EXPECT_TRUE(connectTo(port));
  }

  // A response of the gate's own: its head, then as much body as its Content-Length says.
  struct Answer {
    std::string head;
    std::string body;
    [[nodiscard]] std::string statusLine() const { return head.substr(0, head.find("\r\n")); }
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
      std::smatch match;
      if (!std::regex_search(head, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
        return std::nullopt;
      return match[1].str();
    }
  };
  Answer readAnswer() {
    Answer answer;
    answer.head = readUntil("\r\n\r\n");
    if (std::optional<std::string> length = answer.header("Content-Length"))
      answer.body = read(static_cast<std::size_t>(std::stoul(*length)));
    return answer;
  }
};

const std::string kChallenge = "Basic realm=\"camstream\", charset=\"UTF-8\"";

void expectUnauthorized(const Client::Answer& answer) {
  EXPECT_EQ(answer.statusLine(), "HTTP/1.1 401 Unauthorized") << answer.head;
  EXPECT_EQ(answer.header("WWW-Authenticate"), kChallenge) << answer.head;
  EXPECT_EQ(answer.body, "401 Unauthorized\n");
}

Frame numberedFrame(int number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06d", number);
  std::string text = "\xff\xd8" + std::string(digits) + "\r\n" + std::string(1, '\0') + "--\xff\xd9\n";
  return Frame(text.begin(), text.end());
}
std::string bytesOf(const Frame& frame) { return std::string(frame.begin(), frame.end()); }
std::string firstBlock(const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
}

// The passwords' hashes, made once for the whole program: each costs milliseconds.
struct Hashes {
  std::string alice;
  std::string bob;
};
const Hashes& hashes() {
  static const Hashes made = [] {
    Result<std::string> alice = hashPassword("secret");
    Result<std::string> bob = hashPassword("hunter22");
    EXPECT_TRUE(alice.ok() && bob.ok());
    return Hashes{alice.ok() ? alice.value() : "", bob.ok() ? bob.value() : ""};
  }();
  return made;
}

// The stream route behind the gate of a users file with alice, bob and the key "dashboard", in a
// scratch directory of its own. As in the service, the server, the gate, the frame queue and
// every handler live on one loop run by a thread of its own; the test reaches the loop only by
// posting to it.
class GatedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/camstream-access-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
    key = newKey();
    writeUsers(true, true, true);
    Result<std::shared_ptr<BasicAccess>> gate = BasicAccess::open(usersPath());
    ASSERT_TRUE(gate.ok()) << gate.error().text();
    frames = &queue;
    server.handle("/stream", serveVideoStream);
    server.guard(std::move(gate).value());
    Result<std::uint16_t> bound = server.listen("127.0.0.1:0");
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
      EXPECT_TRUE(onLoop([this] {
        queue.close();
        return true;
      })) << "the loop is stuck";
      server.stop();
      EXPECT_TRUE(within(std::move(served))) << "the accept loop did not end";
      EXPECT_TRUE(eventually([this] { return server.activeConnections() == 0; }));
      keepRunning.reset();
      loop.stop();
      if (loopEnded.get_future().wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the loop thread does not end";
        std::abort();
      }
      looping.join();
    }
    frames = nullptr;
    if (!directory.empty()) {
      ::unlink(usersPath().c_str());
      ::rmdir(directory.c_str());
    }
  }

  std::string usersPath() const { return directory + "/users"; }
  // Replaces the users file at once, as an editor does: a new file renamed over the old one.
  void writeUsers(bool alice, bool bob, bool dashboard) const {
    std::string text = "# who may watch\n";
    if (alice) text += "alice:" + hashes().alice + "\n";
    if (bob) text += "bob:" + hashes().bob + "\n";
    if (dashboard) text += keyLine("dashboard", key);
    const std::string fresh = usersPath() + ".new";
    std::ofstream(fresh, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
    ASSERT_EQ(::rename(fresh.c_str(), usersPath().c_str()), 0);
  }

  template <typename Step>
  std::optional<std::invoke_result_t<Step>> onLoop(Step step) {
    return within(asio::post(loop, asio::use_future(std::move(step))));
  }
  void push(int number) {
    ASSERT_TRUE(
        within(asio::co_spawn(loop, queue.push(numberedFrame(number)), asio::use_future)).value_or(false));
  }
  std::optional<std::size_t> queuedFrames() {
    return onLoop([this] { return queue.size(); });
  }
  std::optional<std::size_t> waitingViewers() {
    return onLoop([this] { return queue.waitingConsumers(); });
  }

  // The status line a HEAD request for the stream gets with `authorization`.
  std::string headStatus(const std::string& authorization, const std::string& target = "/stream",
                         const char* from = "127.0.0.1") {
    Client client(port, from);
    EXPECT_TRUE(client.send(requestFor(target, authorization, "HEAD")));
    std::string head = client.readUntil("\r\n\r\n");
    return head.substr(0, head.find("\r\n"));
  }

  std::string directory;
  std::string key;
  asio::io_context loop{1};
  FrameQueue queue{8};
  HttpServer server{loop.get_executor()};
  std::uint16_t port = 0;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(loop);
  std::future<Status> served;
  std::promise<void> loopEnded;
  std::thread looping;
};

const std::string kOk = "HTTP/1.1 200 OK";
const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized";

TEST_F(GatedServer, WithoutCredentialsAsksForThemTakesNoFrameAndServesThemOnTheSameConnection) {
  testing::StderrCapture log;
  push(1);
  Client browser(port);
  ASSERT_TRUE(browser.send(requestFor("/stream")));
  expectUnauthorized(browser.readAnswer());
  EXPECT_EQ(queuedFrames(), 1u) << "a frame was taken for a viewer that was not let in";
  // A browser asks its user and sends the credentials on the same connection.
  ASSERT_TRUE(browser.send(requestFor("/stream", basic("alice", "secret"))));
  const std::string boundary = browser.readStreamHeaders();
  const std::string frame = firstBlock(boundary) + bytesOf(numberedFrame(1));
  EXPECT_EQ(browser.read(frame.size()), frame);
  EXPECT_EQ(queuedFrames(), 0u);
  // Asking is not guessing: a player that always asks first is never held back for it.
  for (int i = 0; i < 2 * static_cast<int>(access::kRefusalsAllowed); ++i)
    ASSERT_EQ(headStatus(""), kUnauthorized) << "request " << i;
  for (const std::string& message : log.messages()) EXPECT_THAT(message, Not(HasSubstr("refused")));
}

TEST_F(GatedServer, RightCredentialsOrAKeyGetTheStream) {
  struct Case {
    const char* name;
    std::string target;
    std::string authorization;
  };
  const Case cases[] = {
      {"alice", "/stream", basic("alice", "secret")},
      {"alice again, verified already", "/stream", basic("alice", "secret")},
      {"bob", "/stream", basic("bob", "hunter22")},
      {"the scheme in another case", "/stream", "bAsIc " + base64("bob:hunter22")},
      {"a key", "/stream?key=" + key, ""},
      {"a key beside other parameters", "/stream?x=1&key=" + key + "&y=2", ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client viewer(port);
      ASSERT_TRUE(viewer.send(requestFor(c.target, c.authorization)));
      const std::string boundary = viewer.readStreamHeaders();
      ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }));
      push(++number);
      const std::string frame = firstBlock(boundary) + bytesOf(numberedFrame(number));
      EXPECT_EQ(viewer.read(frame.size()), frame);
    }
    // Gone before the next case, so that its frame goes to the next viewer.
    ASSERT_TRUE(eventually([&] { return waitingViewers() == 0u; }));
  }
}

TEST_F(GatedServer, EachRefusedAttemptIsOneLogLineWithTheAddressAndNameButNothingItSent) {
  const std::string wrongKey(32, 'f');
  struct Case {
    const char* what;
    std::string target;
    std::string authorization;
    std::string name;                  // as the log line shows it; empty: no name to show
    std::vector<std::string> secrets;  // what must never be logged
  };
  const Case cases[] = {
      {"a wrong password", "/stream", basic("alice", "wrong-guess"), "alice", {"wrong-guess"}},
      {"an unknown name", "/stream", basic("mallory", "secret"), "mallory", {"secret"}},
      // Shown, but never as the raw bytes a terminal would take for its own.
      {"a name not in ASCII", "/stream", basic("j\xc3\xb6rg", "s3cr3t-pw"), "", {"s3cr3t-pw", "\xc3"}},
      {"no colon", "/stream", "Basic " + base64("alice-secret"), "", {"alice-secret"}},
      {"bad base64", "/stream", "Basic YWxpY2U6c2VjcmV0!", "", {"YWxpY2U6c2VjcmV0"}},
      {"a line break in what it decodes to",
       "/stream",
       basic("alice\r\nforged", "pw-x1"),
       "",
       {"forged", "pw-x1"}},
      {"another scheme", "/stream", "Bearer token-abc.def", "", {"token-abc"}},
      {"a wrong key", "/stream?key=" + wrongKey, "", "", {wrongKey}},
  };
  static_assert(std::size(cases) < access::kRefusalsAllowed, "all of them before the limit");
  testing::StderrCapture log;
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    ASSERT_TRUE(client.send(requestFor(c.target, c.authorization)));
    expectUnauthorized(client.readAnswer());
    // The line is written before the answer is.
    std::vector<std::string> lines;
    for (const std::string& message : log.messages())
      if (message.find("access: ") != std::string::npos) lines.push_back(message);
    ASSERT_EQ(lines.size(), logged + 1) << "one line per refused attempt";
    const std::string& line = lines.back();
    logged = lines.size();
    EXPECT_THAT(line, HasSubstr("127.0.0.1"));
    if (!c.name.empty()) {
      EXPECT_THAT(line, HasSubstr("\"" + c.name + "\""));
    }
    std::vector<std::string> secrets = c.secrets;
    if (!c.authorization.empty()) {
      secrets.push_back(c.authorization);
      secrets.push_back(c.authorization.substr(c.authorization.find(' ') + 1));
    }
    for (const std::string& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
}

// The file taken away: nobody is let in on what it held, and the log says why; put back, it counts again.
TEST_F(GatedServer, AUsersFileTakenAwayLetsNobodyInUntilItIsBack) {
  ASSERT_EQ(headStatus(basic("alice", "secret")), kOk);  // verified, and remembered
  testing::StderrCapture log;
  // Each refused attempt counts towards the guessing limit, so wait out the file check (once a
  // second) instead of asking again and again.
  ASSERT_EQ(::unlink(usersPath().c_str()), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(headStatus(basic("alice", "secret")), kUnauthorized) << "alice is still let in without a users file";
  EXPECT_EQ(headStatus("", "/stream?key=" + key), kUnauthorized);
  EXPECT_THAT(log.messages(), Contains(HasSubstr(" is gone; nobody is let in until it is back")));
  writeUsers(true, true, true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(headStatus(basic("alice", "secret")), kOk);
}

TEST_F(GatedServer, ALineDeletedFromTheUsersFileStopsWorkingWithinTwoSeconds) {
  ASSERT_EQ(headStatus(basic("alice", "secret")), kOk);  // verified, and remembered
  ASSERT_EQ(headStatus(basic("bob", "hunter22")), kOk);
  ASSERT_EQ(headStatus("", "/stream?key=" + key), kOk);
  testing::StderrCapture log;
  writeUsers(false, true, false);  // alice and the key taken out
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return headStatus(basic("alice", "secret")) == kUnauthorized; }, 3s))
      << "alice is still let in";
  const auto refusedAfter = std::chrono::steady_clock::now() - changed;
  std::printf(
      "the deleted account was refused %lld ms after the change\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(refusedAfter).count()));
  EXPECT_LT(refusedAfter, 2s + 500ms);
  EXPECT_EQ(headStatus("", "/stream?key=" + key), kUnauthorized) << "the key is not revoked";
  EXPECT_EQ(headStatus(basic("bob", "hunter22")), kOk) << "the account that stayed";
  EXPECT_EQ(headStatus(basic("alice", "secret")), kUnauthorized);
  for (const std::string& message : log.messages()) EXPECT_THAT(message, Not(HasSubstr(key)));
}

// A viewer watching on an account or key that is then taken out of the file is cut off, not left
// to watch until it reconnects; the viewers whose access stayed go on.
TEST_F(GatedServer, AViewerWhoseAccountOrKeyIsTakenOutStopsWatchingWithinTwoSeconds) {
  Client alice(port), bob(port), dashboard(port);
  ASSERT_TRUE(alice.send(requestFor("/stream", basic("alice", "secret"))));
  ASSERT_TRUE(bob.send(requestFor("/stream", basic("bob", "hunter22"))));
  ASSERT_TRUE(dashboard.send(requestFor("/stream?key=" + key)));
  const std::string bobBoundary = bob.readStreamHeaders();
  alice.readStreamHeaders();
  dashboard.readStreamHeaders();
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 3u; }));
  testing::StderrCapture log;
  writeUsers(false, true, false);  // alice and the key taken out
  ASSERT_TRUE(eventually([&] { return waitingViewers() == 1u; }, 2s + 500ms))
      << "a viewer whose access was taken back still waits for frames";
  EXPECT_EQ(alice.readToEnd(), "");
  EXPECT_EQ(dashboard.readToEnd(), "");
  push(1);
  const std::string frame = firstBlock(bobBoundary) + bytesOf(numberedFrame(1));
  EXPECT_EQ(bob.read(frame.size()), frame) << "the account that stayed";
  EXPECT_THAT(log.messages(), Contains(HasSubstr(": its access was taken back; its response ends")).Times(2));
  for (const std::string& message : log.messages()) EXPECT_THAT(message, Not(HasSubstr(key)));
}

// The file changes while alice's password is being verified against the accounts read before:
// that verification must not put her credentials in the cache the change emptied, where they
// would let her in for the cache's whole lifetime.
TEST_F(GatedServer, AVerificationUnderWayWhenTheFileChangesLeavesNothingForLater) {
  // The file is looked at once a second at most: the request below sets when that second began.
  std::this_thread::sleep_for(access::kUsersFileCheck + 100ms);
  const auto checked = std::chrono::steady_clock::now();
  ASSERT_EQ(headStatus(""), kUnauthorized);
  writeUsers(false, true, true);
  // Before the second is over, enough verifications of alice's password (from another address,
  // not to be held back) that the verifiers are still at them when it is.
  std::this_thread::sleep_until(checked + access::kUsersFileCheck - 150ms);
  std::vector<std::unique_ptr<Client>> inFlight;
  for (std::size_t i = 0; i < access::kPendingVerifications - 2; ++i) {
    inFlight.push_back(std::make_unique<Client>(port, "127.0.0.2"));
    ASSERT_TRUE(inFlight.back()->send(requestFor("/stream", basic("alice", "secret"), "HEAD")));
  }
  // After it, a request that finds the change.
  std::this_thread::sleep_until(checked + access::kUsersFileCheck + 50ms);
  ASSERT_EQ(headStatus(""), kUnauthorized);
  const bool stillVerifying = !inFlight.back()->readable();
  int letIn = 0;
  for (auto& client : inFlight) {
    std::string head = client->readUntil("\r\n\r\n");
    if (head.starts_with(kOk)) ++letIn;
  }
  std::printf(
      "%d of %zu let in with the accounts read before; the last still being verified at the change: %s\n",
      letIn, inFlight.size(), stillVerifying ? "yes" : "no");
  if (!stillVerifying) GTEST_SKIP() << "the verifications ended before the change was found";
  // Long after the change, and after the file has been looked at again.
  std::this_thread::sleep_for(access::kUsersFileCheck + 100ms);
  EXPECT_EQ(headStatus(""), kUnauthorized);
  EXPECT_EQ(headStatus(basic("alice", "secret")), kUnauthorized)
      << "alice's deleted account still lets her in";
}

TEST_F(GatedServer, TenRefusalsThenTooManyRequestsAtOnceEvenForTheRightPassword) {
  for (unsigned i = 0; i < access::kRefusalsAllowed; ++i) {
    Client client(port);
    ASSERT_TRUE(client.send(requestFor("/stream", basic("alice", "guess" + std::to_string(i)))));
    expectUnauthorized(client.readAnswer());
  }
  // Other clients keep the verifiers busy for a while, each with no more guesses than it may
  // have under way: an answer that waited for them would come after most of these.
  std::vector<std::unique_ptr<Client>> busy;
  for (std::size_t i = 0; i < access::kPendingVerifications - 2; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / access::kRefusalsAllowed);
    busy.push_back(std::make_unique<Client>(port, from.c_str()));
    ASSERT_TRUE(busy.back()->send(requestFor("/stream", basic("bob", "guess" + std::to_string(i)))));
  }
  struct Case {
    const char* what;
    std::string target;
    std::string authorization;
  };
  const Case cases[] = {
      {"the right password", "/stream", basic("alice", "secret")},
      {"another account's", "/stream", basic("bob", "hunter22")},
      {"the key", "/stream?key=" + key, ""},
      {"no credentials", "/stream", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    ASSERT_TRUE(client.send(requestFor(c.target, c.authorization)));
    Client::Answer answer = client.readAnswer();
    EXPECT_EQ(answer.statusLine(), "HTTP/1.1 429 Too Many Requests") << answer.head;
    std::optional<std::string> retryAfter = answer.header("Retry-After");
    ASSERT_TRUE(retryAfter) << answer.head;
    ASSERT_THAT(*retryAfter, ::testing::MatchesRegex("[0-9]+"));
    EXPECT_GE(std::stol(*retryAfter), 1);
    EXPECT_LE(std::stol(*retryAfter), access::kGuessWindow.count());
    EXPECT_EQ(answer.header("WWW-Authenticate"), std::nullopt);
    EXPECT_EQ(client.readToEnd(), "") << "closed after it";
  }
  std::size_t stillVerifying = 0;
  for (auto& client : busy) stillVerifying += client->readable() ? 0 : 1;
  EXPECT_GT(stillVerifying, busy.size() / 2) << "the answers waited for the verifiers";
  // The other clients were not held back by this one's refusals, only by their own.
  for (auto& client : busy) expectUnauthorized(client->readAnswer());
  EXPECT_EQ(headStatus(basic("bob", "hunter22"), "/stream", "127.0.0.9"), kOk);
}

// Guesses under way count before their hashes are done: a client that sends many at once gets no
// more hashes than it may have refusals.
TEST_F(GatedServer, GuessesSentAtOnceGetNoMoreHashesThanTheLimit) {
  std::vector<std::unique_ptr<Client>> guesses;
  for (unsigned i = 0; i < 3 * access::kRefusalsAllowed; ++i) {
    guesses.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(guesses.back()->send(requestFor("/stream", basic("alice", "guess" + std::to_string(i)))));
  }
  unsigned refused = 0, tooMany = 0;
  for (auto& client : guesses) {
    const std::string status = client->readAnswer().statusLine();
    refused += status == "HTTP/1.1 401 Unauthorized" ? 1 : 0;
    tooMany += status == "HTTP/1.1 429 Too Many Requests" ? 1 : 0;
  }
  EXPECT_EQ(refused, access::kRefusalsAllowed);
  EXPECT_EQ(tooMany, 2 * access::kRefusalsAllowed);
}

}  // namespace
}  // namespace camstream
