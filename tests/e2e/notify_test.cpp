// What the real binary tells systemd, on a notify socket of the test's own: READY=1 once it
// listens, a status line, and watchdog pings that stop while the camera delivers nothing in the
// default mode and go on while the event loop turns with --persistent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service_process.hpp"
#include "stream_viewer.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

struct Message {
  std::string text;
  Clock::time_point at;
};

// An abstract datagram socket that listens as systemd's notify socket does.
class NotifySocket {
 public:
  NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    name_ = "camstream-notify-test-" + std::to_string(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());  // sun_path[0] = 0: abstract
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string variable() const { return "@" + name_; }

  // Every message that arrives within `span`.
  std::vector<Message> collect(std::chrono::milliseconds span) {
    std::vector<Message> messages;
    for (const auto end = Clock::now() + span;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) != 1) continue;
      char bytes[4096];
      const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
      if (got > 0) messages.push_back({std::string(bytes, static_cast<std::size_t>(got)), Clock::now()});
    }
    return messages;
  }

 private:
  int fd_;
  std::string name_;
};

std::vector<Clock::time_point> timesOf(const std::vector<Message>& messages, const std::string& text) {
  std::vector<Clock::time_point> times;
  for (const Message& message : messages)
    if (message.text == text) times.push_back(message.at);
  return times;
}

// The longest stretch between watchdog pings (or the ends of the window) in `messages`.
Clock::duration longestSilence(const std::vector<Message>& messages, Clock::time_point from, Clock::time_point to) {
  Clock::duration longest{};
  Clock::time_point last = from;
  for (Clock::time_point ping : timesOf(messages, "WATCHDOG=1")) {
    longest = std::max(longest, ping - last);
    last = ping;
  }
  return std::max(longest, to - last);
}

bool anyStartsWith(const std::vector<Message>& messages, const std::string& prefix) {
  for (const Message& message : messages)
    if (message.text.starts_with(prefix)) return true;
  return false;
}

// A viewer that reads every part for as long as it lives, so that the queue never holds the
// capture back.
class DrainingViewer {
 public:
  DrainingViewer() {
    reader_ = std::thread([this] {
      StreamViewer viewer;
      if (!viewer.get() || !viewer.readHead()) return;
      while (!stop_) (void)viewer.nextPart(500ms);  // a part, or a wait that ran out
    });
  }
  ~DrainingViewer() {
    stop_ = true;
    reader_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The watchdog every 0.5 s (half of WATCHDOG_USEC).
std::map<std::string, std::string> notifyEnvironment(const NotifySocket& socket) {
  return {{"NOTIFY_SOCKET", socket.variable()}, {"WATCHDOG_USEC", "1000000"}};
}

TEST(SystemdNotify, ReadyOnceListeningThenStatusAndPingsWhileFramesArrive) {
  NotifySocket notify;
  ServiceProcess service({.env = notifyEnvironment(notify)});
  std::vector<Message> early = notify.collect(1500ms);
  ASSERT_FALSE(early.empty()) << service.stderrText();
  EXPECT_EQ(early.front().text, "READY=1");
  EXPECT_THAT(service.stderrText(), HasSubstr("starting server on port :9090"));
  EXPECT_TRUE(canConnect("127.0.0.1", 9090)) << "ready before it listens";
  DrainingViewer viewer;
  const std::vector<Message> later = notify.collect(2500ms);
  EXPECT_GE(timesOf(later, "WATCHDOG=1").size(), 3u);
  EXPECT_TRUE(anyStartsWith(later, "STATUS=streaming at "));
  EXPECT_EQ(timesOf(early, "READY=1").size() + timesOf(later, "READY=1").size(), 1u);
}

// A camera that stops delivering while a viewer takes every frame: no ping for as long as it
// stands still, so systemd would restart the service; pings again once frames come.
TEST(SystemdNotify, NoWatchdogPingWhileTheCameraDeliversNothing) {
  NotifySocket notify;
  // Frame 60 comes 4 s late: about 2 s of frames, then nothing.
  auto env = notifyEnvironment(notify);
  env["FAKECAM_EVENTS"] = "60:stall=4";
  env["FAKECAM_ONLY"] = "camstream";
  ServiceProcess service({.env = env});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  DrainingViewer viewer;
  const Clock::time_point start = Clock::now();
  const std::vector<Message> messages = notify.collect(7s);
  const auto pings = timesOf(messages, "WATCHDOG=1");
  ASSERT_FALSE(pings.empty());
  EXPECT_GE(longestSilence(messages, start, Clock::now()), 3s) << "pings went on while no frame came";
  EXPECT_GE(pings.back(), start + 6s) << "no ping once frames came again";
}

// With --persistent the camera may be away for good reason: the loop turning is what counts,
// and the status says what is wrong.
TEST(SystemdNotify, PersistentPingsWhileTheCameraIsAwayAndSaysSo) {
  NotifySocket notify;
  auto env = notifyEnvironment(notify);
  env["FAKECAM_FAIL"] = "stat:ENOENT:always";
  ServiceProcess service({.env = env, .args = {"--persistent"}});
  const std::vector<Message> messages = notify.collect(3s);
  ASSERT_FALSE(messages.empty()) << service.stderrText();
  EXPECT_EQ(messages.front().text, "READY=1");
  EXPECT_GE(timesOf(messages, "WATCHDOG=1").size(), 4u);
  EXPECT_TRUE(anyStartsWith(messages, "STATUS=camera unavailable: ")) << service.stderrText();
}

}  // namespace
}  // namespace camstream::e2e
