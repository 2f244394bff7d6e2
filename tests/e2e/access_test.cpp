// The real binary with --users under the emulated camera: curl with an account and with a key
// made by --new-key gets every frame byte for byte, ffmpeg with the credentials in its URL
// decodes the stream, a users file the service will not take ends it with status 64 before the
// device is opened, and a crowd of wrong passwords from other addresses is told to wait while an
// authorized viewer keeps the camera's full rate.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/accounts.hpp"
#include "fakecam_frame.hpp"
#include "frame_record.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "test_account.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr double kCameraFps = 30;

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

std::string authorization(const std::string& name, const std::string& password) {
  return "Authorization: Basic " + base64(name + ":" + password) + "\r\n";
}

// The service with a users file holding alice (password "secret"), under the emulator with a
// frame record.
class AccessTest : public ::testing::Test {
 protected:
  std::string usersPath() const { return scratch_.path() + "/users"; }
  void writeUsers() const { writeFile(usersPath(), "# who may watch\nalice:" + aliceHash() + "\n"); }
  void start() {
    service_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{.env = record_.serviceEnv(), .args = {"--users", usersPath()}});
    ASSERT_TRUE(service_->waitForPort()) << service_->stderrText();
  }

  testing::ScratchDirectory scratch_{"camstream-access"};
  FrameRecord record_;
  std::unique_ptr<ServiceProcess> service_;
};

// The complete parts of a multipart body (the last one, cut off by the end, left out).
std::vector<std::string> partBodies(const std::string& body, const std::string& boundary) {
  std::vector<std::string> bodies;
  const std::string first = "--" + boundary + "\r\n";
  const std::string next = "\r\n--" + boundary + "\r\n";
  if (!body.starts_with(first)) return bodies;
  for (std::size_t at = 0;;) {
    const std::size_t headerEnd = body.find("\r\n\r\n", at);
    if (headerEnd == std::string::npos) break;
    const std::size_t end = body.find(next, headerEnd + 4);
    if (end == std::string::npos) break;
    bodies.push_back(body.substr(headerEnd + 4, end - headerEnd - 4));
    at = end + 2;
  }
  return bodies;
}

// What curl received in two seconds from `url` with `arguments`: the head and the parts.
struct CurlRun {
  std::optional<int> status;
  std::string head;
  std::vector<std::string> parts;
};
CurlRun curl(const std::string& directory, const std::vector<std::string>& arguments,
             const std::string& url) {
  const std::string out = directory + "/curl.out";
  std::vector<std::string> argv = {"curl", "-sS", "-m", "2", "-D", out + ".head", "-o", out};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(url);
  testing::Finished run = testing::runToEnd(argv, 20s);
  CurlRun result{run.status, readFile(out + ".head"), {}};
  const auto at = result.head.find("boundary=");
  if (at != std::string::npos)
    result.parts =
        partBodies(readFile(out), result.head.substr(at + 9, result.head.find("\r\n", at) - at - 9));
  return result;
}

TEST_F(AccessTest, CurlWithTheAccountOrAKeyGetsEveryFrameByteForByteAndWithoutIsAskedForThem) {
  writeUsers();
  // A key for what cannot send credentials, made the way a user makes one.
  testing::Finished made =
      testing::runToEnd({CAMSTREAM_BINARY, "--users", usersPath(), "--new-key", "dashboard"}, 30s);
  ASSERT_EQ(made.status, 0) << made.errors;
  const std::string key = made.output.substr(0, made.output.find('\n'));
  ASSERT_EQ(key.size(), 32u) << made.output;
  start();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string url;
  };
  const Case admitted[] = {
      {"curl -u", {"-u", "alice:secret"}, "http://127.0.0.1:9090/stream"},
      {"a key", {}, "http://127.0.0.1:9090/stream?key=" + key},
  };
  for (const Case& c : admitted) {
    SCOPED_TRACE(c.what);
    CurlRun run = curl(service_->directory(), c.arguments, c.url);
    EXPECT_EQ(run.status, 28) << "curl never sees the end of the stream: it stops at its time limit";
    EXPECT_THAT(run.head, StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_GE(run.parts.size(), 20u) << run.head;
    std::optional<std::uint64_t> previous;
    for (const std::string& body : run.parts) {
      auto stamp =
          fakecam::parseFrameStamp({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
      ASSERT_TRUE(stamp) << "not one of the camera's frames";
      EXPECT_TRUE(record_.isCapturedFrame(stamp->seq, body)) << "seq " << stamp->seq;
      if (previous) {
        EXPECT_EQ(stamp->seq, *previous + 1) << "a frame went missing";
      }
      previous = stamp->seq;
    }
  }
  const Case refused[] = {
      {"no credentials", {}, "http://127.0.0.1:9090/stream"},
      {"a wrong password", {"-u", "alice:guess"}, "http://127.0.0.1:9090/stream"},
      {"a wrong key", {}, "http://127.0.0.1:9090/stream?key=" + std::string(32, '0')},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    CurlRun run = curl(service_->directory(), c.arguments, c.url);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.head, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(run.head,
                HasSubstr("\r\nWWW-Authenticate: Basic realm=\"camstream\", charset=\"UTF-8\"\r\n"));
  }
  EXPECT_THAT(service_->stderrText(), Not(HasSubstr(key)));
  EXPECT_THAT(service_->stderrText(), Not(HasSubstr("guess")));
}

TEST_F(AccessTest, FfmpegWithTheCredentialsInItsUrlDecodesTheStream) {
  writeUsers();
  start();
  testing::Finished decoded =
      testing::runToEnd({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                         "http://alice:secret@127.0.0.1:9090/stream", "-frames:v", "30", "-f", "null", "-"},
                        30s);
  EXPECT_EQ(decoded.status, 0) << decoded.errors;
  EXPECT_EQ(decoded.errors, "");
  testing::Finished refused =
      testing::runToEnd({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                         "http://alice:guess@127.0.0.1:9090/stream", "-frames:v", "30", "-f", "null", "-"},
                        30s);
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.errors, HasSubstr("401"));
}

TEST_F(AccessTest, AUsersFileItWillNotTakeEndsItWithStatus64BeforeTheDeviceIsOpened) {
  const std::string good = "alice:" + aliceHash() + "\n";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::string where;  // what follows the file's name
    const char* reason;
  };
  const Case cases[] = {
      {"others may write it", good, 0666, ": ", "others than its owner may write it"},
      {"a DES hash", "# the old one\nbob:abNANd1rDfiNc\n" + good, 0600, ":2: ", "a DES hash"},
      {"a malformed line", good + "\nhunter2\n", 0600, ":3: ", "no colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(usersPath(), c.text, c.mode);
    const std::string opens = scratch_.path() + "/opens";
    ServiceProcess service({.env = {{"FAKECAM_OPEN_LOG", opens}}, .args = {"--users", usersPath()}});
    std::optional<ExitStatus> status = service.waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 64);
    const std::string errors = service.stderrText();
    EXPECT_THAT(errors, StartsWith("camstream: --users: " + usersPath() + c.where + c.reason)) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
    EXPECT_THAT(errors, Not(HasSubstr("hunter2")));
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(readFile(opens), "") << "the device was opened";
    ::unlink(opens.c_str());
  }
}

// A fresh connection from `source` (a loopback address) to the service with one request; the
// status line of its answer and its Retry-After, if any.
struct Answered {
  std::string statusLine;
  std::optional<std::string> retryAfter;
};
Answered askFrom(const std::string& source, const std::string& request) {
  Answered answered;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9090);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answered;
  }
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  ::close(fd);
  answered.statusLine = head.substr(0, head.find("\r\n"));
  if (const auto at = head.find("\r\nRetry-After: "); at != std::string::npos) {
    const auto value = at + 15;
    answered.retryAfter = head.substr(value, head.find("\r\n", value) - value);
  }
  return answered;
}

TEST_F(AccessTest, WrongPasswordsFromTenAddressesAreToldToWaitWhileAViewerKeepsTheFullRate) {
  writeUsers();
  start();
  // The viewer, reading on a thread of its own while the guessing goes on.
  struct Seen {
    std::uint64_t seq;
    std::uint64_t monoNs;
    bool exact;
    std::chrono::steady_clock::time_point arrived;
  };
  std::mutex seenLock;
  std::vector<Seen> seen;
  std::atomic<bool> stopping{false};
  std::string viewerEnded;
  StreamViewer viewer;
  ASSERT_TRUE(
      viewer.send("GET /stream HTTP/1.1\r\nHost: camera\r\n" + authorization("alice", "secret") + "\r\n"));
  std::optional<ResponseHead> head = viewer.readHead(10s);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  std::thread watching([&] {
    while (!stopping) {
      std::optional<Part> part = viewer.nextPart(5s);
      if (!part) {
        viewerEnded = "no part within 5 s";
        return;
      }
      const bool exact = record_.isCapturedFrame(*part);
      std::lock_guard locked(seenLock);
      seen.push_back({part->seq, part->monoNs, exact, std::chrono::steady_clock::now()});
    }
  });
  const auto seenCount = [&] {
    std::lock_guard locked(seenLock);
    return seen.size();
  };
  // The frames that waited for the viewer are behind it before the guessing starts.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       seenCount() < 20 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(seenCount(), 20u) << viewerEnded;

  constexpr int kAddresses = 10;
  constexpr int kAttempts = 20;  // each: 200 in all
  std::vector<std::vector<Answered>> answers(kAddresses);
  const auto guessingStarted = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int a = 0; a < kAddresses; ++a) {
    guessers.emplace_back([&answers, a] {
      const std::string source = "127.0.0." + std::to_string(2 + a);
      for (int i = 0; i < kAttempts; ++i)
        answers[a].push_back(askFrom(source, "GET /stream HTTP/1.1\r\nHost: camera\r\n" +
                                                 authorization("alice", "wrong-guess-" + std::to_string(i)) +
                                                 "\r\n"));
    });
  }
  // The viewer's own address is not held back: it may connect again meanwhile (without taking
  // a frame from the one watching).
  const Answered again = askFrom(
      "127.0.0.1", "HEAD /stream HTTP/1.1\r\nHost: camera\r\n" + authorization("alice", "secret") + "\r\n");
  for (std::thread& guesser : guessers) guesser.join();
  const auto guessingEnded = std::chrono::steady_clock::now();
  const std::size_t atEnd = seenCount();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       seenCount() < atEnd + 15 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  stopping = true;
  watching.join();

  EXPECT_EQ(again.statusLine, "HTTP/1.1 200 OK");
  for (int a = 0; a < kAddresses; ++a) {
    SCOPED_TRACE("127.0.0." + std::to_string(2 + a));
    ASSERT_EQ(answers[a].size(), static_cast<std::size_t>(kAttempts));
    for (int i = 0; i < kAttempts; ++i) {
      if (i < 10) {
        EXPECT_EQ(answers[a][i].statusLine, "HTTP/1.1 401 Unauthorized") << "attempt " << i;
        continue;
      }
      EXPECT_EQ(answers[a][i].statusLine, "HTTP/1.1 429 Too Many Requests") << "attempt " << i;
      ASSERT_TRUE(answers[a][i].retryAfter) << "attempt " << i;
      EXPECT_GE(std::stol(*answers[a][i].retryAfter), 1);
      EXPECT_LE(std::stol(*answers[a][i].retryAfter), 60);
    }
  }
  const std::string log = service_->stderrText();
  for (int a = 0; a < kAddresses; ++a) {
    const std::string line = "access: refused 127.0.0." + std::to_string(2 + a) + ": name \"alice\"\n";
    std::size_t lines = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 10u) << line;
  }
  EXPECT_THAT(log, Not(HasSubstr("wrong-guess")));

  // Every frame, byte for byte and none missing, and the camera at its full rate by its own clock
  // over the whole time the guessing went on.
  ASSERT_TRUE(viewerEnded.empty()) << viewerEnded;
  std::vector<Seen> during;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].exact) << "seq " << seen[i].seq;
    EXPECT_EQ(seen[i].seq, seen[i - 1].seq + 1) << "a frame went missing";
    if (seen[i].arrived >= guessingStarted && seen[i].arrived <= guessingEnded) during.push_back(seen[i]);
  }
  ASSERT_GE(during.size(), 10u)
      << "the guessing took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(guessingEnded - guessingStarted).count()
      << " ms";
  const double seconds = static_cast<double>(during.back().monoNs - during.front().monoNs) / 1e9;
  const double fps = static_cast<double>(during.back().seq - during.front().seq) / seconds;
  std::printf(
      "200 wrong passwords in %lld ms; the viewer meanwhile: %.1f fps by the camera's clock\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(guessingEnded - guessingStarted).count()),
      fps);
  EXPECT_GT(fps, 0.9 * kCameraFps);
}

}  // namespace
}  // namespace camstream::e2e
