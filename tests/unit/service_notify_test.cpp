// The notify datagrams against test sockets that stand in for systemd's:
// bound to an abstract name or to a path, as NOTIFY_SOCKET may name either.
// Each test sets the variables in its own process's environment.
#include "service/service_notify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>

namespace camstream {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxName = sizeof(sockaddr_un::sun_path) - 1;  // 107 on Linux

// A datagram socket bound where NOTIFY_SOCKET will point, read as systemd reads it.
class TestNotifySocket {
 public:
  enum class Kind { kPath, kAbstract, kLongestAbstract };

  explicit TestNotifySocket(Kind kind) {
    static std::atomic<int> counter{0};
    const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (kind == Kind::kPath) {
      char pattern[] = "/tmp/camstream-notify-XXXXXX";
      EXPECT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
      directory_ = pattern;
      name_ = directory_ + "/notify";
      std::memcpy(address.sun_path, name_.data(), name_.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
    } else {
      name_ = "@camstream-notify-test-" + unique;
      if (kind == Kind::kLongestAbstract) name_.resize(1 + kMaxName, 'x');
      std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0)
        << name_ << ": " << std::strerror(errno);
  }
  ~TestNotifySocket() {
    close();
    if (!directory_.empty()) {
      ::unlink(name_.c_str());
      ::rmdir(directory_.c_str());
    }
  }
  TestNotifySocket(const TestNotifySocket&) = delete;
  TestNotifySocket& operator=(const TestNotifySocket&) = delete;

  // As NOTIFY_SOCKET gives it: a path, or "@" and the abstract name.
  const std::string& name() const { return name_; }

  // The next datagram, byte for byte; nullopt when none comes within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s) const {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 || static_cast<std::size_t>(got) > sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  // The service manager goes away; a path stays on disk.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void removePath() { ::unlink(name_.c_str()); }

 private:
  int fd_ = -1;
  std::string name_;
  std::string directory_;
};

const char* const kVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

// Clears the three variables around each test, and checks that reading them took them out.
class ServiceNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kVariables) ::unsetenv(name);
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  // Each variable the notifier read is gone from the environment, whatever it made of it.
  static Result<ServiceNotifier> readEnvironment() {
    Result<ServiceNotifier> notifier = ServiceNotifier::fromEnvironment();
    for (const char* name : kVariables) EXPECT_EQ(std::getenv(name), nullptr) << name << " is still set";
    return notifier;
  }

  // The process's open descriptors, each with what it refers to ("socket:[123]", a path, ...).
  static std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> open;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return open;
    while (dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(directory)) continue;
      char target[256] = {};
      ::readlinkat(::dirfd(directory), entry->d_name, target, sizeof target - 1);
      open[std::atoi(entry->d_name)] = target;
    }
    ::closedir(directory);
    return open;
  }
};

TEST_F(ServiceNotifierTest, EachMessageArrivesAsOneExactDatagram) {
  for (auto kind : {TestNotifySocket::Kind::kPath, TestNotifySocket::Kind::kAbstract,
                    TestNotifySocket::Kind::kLongestAbstract}) {
    TestNotifySocket manager(kind);
    SCOPED_TRACE(manager.name());
    set("NOTIFY_SOCKET", manager.name());
    set("WATCHDOG_USEC", "10000000");
    const auto before = openDescriptors();
    Result<ServiceNotifier> notifier = readEnvironment();
    ASSERT_TRUE(notifier.ok()) << notifier.error().text();
    EXPECT_TRUE(notifier->active());

    // One descriptor more, a socket that no child process inherits.
    auto after = openDescriptors();
    for (const auto& [fd, target] : before) after.erase(fd);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->second.rfind("socket:", 0), 0u) << after.begin()->second;
    EXPECT_EQ(::fcntl(after.begin()->first, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    struct Sent {
      Status status;
      const char* datagram;
    } sent[] = {
        {notifier->ready(), "READY=1"},
        {notifier->status("streaming 1280x720 at 29.9 fps"), "STATUS=streaming 1280x720 at 29.9 fps"},
        {notifier->watchdog(), "WATCHDOG=1"},
        // A newline would start an assignment of its own.
        {notifier->status("camera lost\nREADY=1\n"), "STATUS=camera lost READY=1 "},
        {notifier->status(""), "STATUS="},
        {notifier->stopping(), "STOPPING=1"},
    };
    for (const Sent& message : sent) {
      ASSERT_TRUE(message.status.ok()) << message.status.error().text();
      EXPECT_EQ(manager.receive(), message.datagram);
    }
    EXPECT_EQ(manager.receive(100ms), std::nullopt) << "a datagram more than was sent";
  }
}

TEST_F(ServiceNotifierTest, WithoutNotifySocketNothingIsOpenedOrSent) {
  set("WATCHDOG_USEC", "10000000");
  set("WATCHDOG_PID", std::to_string(::getpid()));
  const auto before = openDescriptors();
  Result<ServiceNotifier> notifier = readEnvironment();
  ASSERT_TRUE(notifier.ok()) << notifier.error().text();
  EXPECT_FALSE(notifier->active());
  EXPECT_EQ(notifier->watchdogInterval(), std::nullopt);
  for (const Status& status :
       {notifier->ready(), notifier->status("streaming"), notifier->watchdog(), notifier->stopping()})
    EXPECT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(openDescriptors(), before);

  // As does one made empty.
  ServiceNotifier idle;
  EXPECT_FALSE(idle.active());
  EXPECT_TRUE(idle.ready().ok());
  EXPECT_EQ(idle.watchdogInterval(), std::nullopt);
}

// WATCHDOG_USEC, and WATCHDOG_PID naming the process it is for: the ping
// period, and whether watchdog() sends anything at all.
TEST_F(ServiceNotifierTest, WatchdogAppliesOnlyToTheProcessItNames) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() == 1 ? 2 : 1);
  struct Case {
    std::optional<std::string> timeout;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> interval;  // nullopt: no watchdog
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"10000000", std::nullopt, 5s},
      {"10000000", self, 5s},
      {"10000000", other, std::nullopt},
      {"3", self, 1us},
      {"1", std::nullopt, 1us},  // never a period of zero
      {"9223372036854775807", std::nullopt, std::chrono::microseconds(4611686018427387903)},
      {std::nullopt, self, std::nullopt},
      {std::nullopt, "not looked at without a timeout", std::nullopt},
  };
  TestNotifySocket manager(TestNotifySocket::Kind::kAbstract);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.value_or("(unset)") + " for " + c.pid.value_or("(unset)"));
    set("NOTIFY_SOCKET", manager.name());
    if (c.timeout) set("WATCHDOG_USEC", *c.timeout);
    if (c.pid) set("WATCHDOG_PID", *c.pid);
    Result<ServiceNotifier> notifier = readEnvironment();
    ASSERT_TRUE(notifier.ok()) << notifier.error().text();
    EXPECT_EQ(notifier->watchdogInterval(), c.interval);
    ASSERT_TRUE(notifier->watchdog().ok());
    ASSERT_TRUE(notifier->stopping().ok());
    if (c.interval) {
      EXPECT_EQ(manager.receive(), "WATCHDOG=1");
    }
    EXPECT_EQ(manager.receive(), "STOPPING=1");
  }
}

// What systemd would never hand over is refused by name, and the variables
// still leave the environment.
TEST_F(ServiceNotifierTest, RefusesVariablesThatDoNotParse) {
  const std::string tooLongPath = "/" + std::string(kMaxName, 'p');
  const std::string tooLongAbstract = "@" + std::string(kMaxName + 1, 'a');
  const std::string addressLayout =
      "NOTIFY_SOCKET \"%s\" is neither an absolute path nor an abstract socket name (\"@name\") of at most "
      "107 bytes";
  struct Case {
    std::string socket;
    std::optional<std::string> timeout;
    std::optional<std::string> pid;
    std::string error;
  } cases[] = {
      {"", std::nullopt, std::nullopt, substitute(addressLayout, "%s", "")},
      {"run/systemd/notify", std::nullopt, std::nullopt,
       substitute(addressLayout, "%s", "run/systemd/notify")},
      {"@", std::nullopt, std::nullopt, substitute(addressLayout, "%s", "@")},
      {"/", std::nullopt, std::nullopt, substitute(addressLayout, "%s", "/")},
      {tooLongPath, std::nullopt, std::nullopt, substitute(addressLayout, "%s", tooLongPath)},
      {tooLongAbstract, std::nullopt, std::nullopt, substitute(addressLayout, "%s", tooLongAbstract)},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const char* timeout : {"0", "", "-5", "+5", " 5", "5s", "5.0", "0x10", "18446744073709551615",
                              "9223372036854775808", "99999999999999999999"})
    all.push_back(
        {"@camstream-notify-test", timeout, std::nullopt,
         std::string("WATCHDOG_USEC \"") + timeout + "\" is not a positive number of microseconds"});
  for (const char* pid : {"0", "", "-1", "abc", "12 ", "2147483648", "99999999999999999999"})
    all.push_back({"@camstream-notify-test", "10000000", pid,
                   std::string("WATCHDOG_PID \"") + pid + "\" is not a process ID"});

  const auto before = openDescriptors();
  for (const Case& c : all) {
    SCOPED_TRACE(c.socket + " " + c.timeout.value_or("(unset)") + " " + c.pid.value_or("(unset)"));
    set("NOTIFY_SOCKET", c.socket);
    if (c.timeout) set("WATCHDOG_USEC", *c.timeout);
    if (c.pid) set("WATCHDOG_PID", *c.pid);
    Result<ServiceNotifier> notifier = readEnvironment();
    ASSERT_FALSE(notifier.ok());
    EXPECT_EQ(notifier.error().text(), c.error);
  }
  EXPECT_EQ(openDescriptors(), before) << "a refused notifier left a socket open";
}

// A service manager that is gone: each message fails with the reason at the
// root, at once, and the process neither stops on SIGPIPE nor crashes.
TEST_F(ServiceNotifierTest, AManagerThatIsGoneGivesFailedStatuses) {
  struct Case {
    TestNotifySocket::Kind kind;
    bool removePath;
    int errnum;
  } cases[] = {
      {TestNotifySocket::Kind::kPath, true, ENOENT},
      {TestNotifySocket::Kind::kPath, false, ECONNREFUSED},  // the path is left, nobody bound to it
      {TestNotifySocket::Kind::kAbstract, false, ECONNREFUSED},
  };
  auto previous = std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
  for (const Case& c : cases) {
    TestNotifySocket manager(c.kind);
    SCOPED_TRACE(manager.name() + (c.removePath ? " removed" : " closed"));
    set("NOTIFY_SOCKET", manager.name());
    set("WATCHDOG_USEC", "2000000");
    Result<ServiceNotifier> notifier = readEnvironment();
    ASSERT_TRUE(notifier.ok()) << notifier.error().text();
    ASSERT_TRUE(notifier->ready().ok());
    ASSERT_EQ(manager.receive(), "READY=1");
    manager.close();
    if (c.removePath) manager.removePath();

    struct Failed {
      Status status;
      const char* what;
    } failed[] = {{notifier->ready(), "READY"},
                  {notifier->status("streaming"), "STATUS"},
                  {notifier->watchdog(), "WATCHDOG"},
                  {notifier->stopping(), "STOPPING"}};
    for (const Failed& message : failed) {
      ASSERT_FALSE(message.status.ok()) << message.what;
      EXPECT_TRUE(message.status.error().is(c.errnum)) << message.status.error().text();
      EXPECT_EQ(message.status.error().text(),
                "notify socket \"" + manager.name() + "\": " + message.what + ": " + std::strerror(c.errnum));
    }
  }
  std::signal(SIGPIPE, previous);
}

// A manager that stops reading fills its queue: the next message fails with
// EAGAIN instead of blocking the event loop, and once the queue drains,
// messages go through again.
TEST_F(ServiceNotifierTest, AManagerThatDoesNotReadMakesMessagesFailAtOnce) {
  TestNotifySocket manager(TestNotifySocket::Kind::kAbstract);
  set("NOTIFY_SOCKET", manager.name());
  set("WATCHDOG_USEC", "2000000");
  Result<ServiceNotifier> notifier = readEnvironment();
  ASSERT_TRUE(notifier.ok()) << notifier.error().text();

  auto filling = std::async(std::launch::async, [&]() -> std::pair<int, Status> {
    for (int sent = 0; sent < 1'000'000; ++sent)
      if (Status status = notifier->watchdog(); !status.ok()) return {sent, status};
    return {-1, Status::success()};
  });
  if (filling.wait_for(20s) != std::future_status::ready) {
    manager.close();  // frees the blocked sender, so that the test can end
    filling.wait();
    FAIL() << "a message blocked on a full queue";
  }
  auto [sent, status] = filling.get();
  ASSERT_GT(sent, 0) << "the queue never filled";
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(EAGAIN)) << status.error().text();

  for (int drained = 0; drained < sent; ++drained) ASSERT_EQ(manager.receive(), "WATCHDOG=1") << drained;
  EXPECT_TRUE(notifier->stopping().ok());
  EXPECT_EQ(manager.receive(), "STOPPING=1");
}

}  // namespace
}  // namespace camstream
