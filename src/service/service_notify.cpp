// The sd_notify(3) datagrams; see service_notify.hpp.
#include "service/service_notify.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace camstream {
namespace {

constexpr const char* kSocketVariable = "NOTIFY_SOCKET";
constexpr const char* kWatchdogTimeoutVariable = "WATCHDOG_USEC";
constexpr const char* kWatchdogPidVariable = "WATCHDOG_PID";

// The variable's value, taken out of the environment.
std::optional<std::string> takeVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string taken(value);
  ::unsetenv(name);
  return taken;
}

// A whole string of decimal digits (no sign, no blanks), as an unsigned number.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Result<ServiceNotifier> ServiceNotifier::fromEnvironment() {
  // All three leave the environment before anything is checked, so that no
  // child process sees them whatever follows.
  std::optional<std::string> socketName = takeVariable(kSocketVariable);
  std::optional<std::string> timeoutText = takeVariable(kWatchdogTimeoutVariable);
  std::optional<std::string> pidText = takeVariable(kWatchdogPidVariable);
  if (!socketName) return ServiceNotifier();

  ServiceNotifier notifier;
  notifier.socketName_ = *socketName;
  sockaddr_un& address = notifier.address_;
  address.sun_family = AF_UNIX;
  // The name must fit sun_path with room for the terminating NUL of a path,
  // or for the NUL that marks an abstract name in place of "@".
  constexpr std::size_t kMaxName = sizeof address.sun_path - 1;
  const std::string& name = *socketName;
  if (name.size() >= 2 && name[0] == '@' && name.size() - 1 <= kMaxName) {
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    // An abstract name is exactly its bytes: no NUL after it.
    notifier.addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else if (name.size() >= 2 && name[0] == '/' && name.size() <= kMaxName) {
    std::memcpy(address.sun_path, name.data(), name.size());
    notifier.addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  } else {
    return Error(std::string(kSocketVariable) + " " + quoted(name) +
                 " is neither an absolute path nor an abstract socket name (\"@name\") of at most " +
                 std::to_string(kMaxName) + " bytes");
  }

  // The watchdog is this process's when WATCHDOG_PID is unset or names it.
  if (timeoutText) {
    std::optional<std::uint64_t> timeout = parseDecimal(*timeoutText);
    // Zero is "not set" and the largest value "infinity" to systemd; both
    // would make a ping period that means nothing.
    if (!timeout || *timeout == 0 ||
        *timeout > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max()))
      return Error(std::string(kWatchdogTimeoutVariable) + " " + quoted(*timeoutText) +
                   " is not a positive number of microseconds");
    bool ours = true;
    if (pidText) {
      std::optional<std::uint64_t> pid = parseDecimal(*pidText);
      if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
        return Error(std::string(kWatchdogPidVariable) + " " + quoted(*pidText) + " is not a process ID");
      ours = static_cast<pid_t>(*pid) == ::getpid();
    }
    if (ours) notifier.watchdogTimeout_ = std::chrono::microseconds(static_cast<std::int64_t>(*timeout));
  }

  notifier.socket_ = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!notifier.socket_.valid())
    return Error::fromErrno(errno).wrap("notify socket " + quoted(name) + ": socket: %w");
  return notifier;
}

std::optional<std::chrono::microseconds> ServiceNotifier::watchdogInterval() const {
  if (!active() || !watchdogTimeout_) return std::nullopt;
  return std::max(*watchdogTimeout_ / 2, std::chrono::microseconds(1));
}

Status ServiceNotifier::ready() const { return send("READY=1"); }

Status ServiceNotifier::status(std::string_view text) const {
  if (!active()) return Status::success();
  std::string message = "STATUS=" + std::string(text);
  std::replace(message.begin(), message.end(), '\n', ' ');
  return send(message);
}

Status ServiceNotifier::watchdog() const {
  if (!watchdogTimeout_) return Status::success();
  return send("WATCHDOG=1");
}

Status ServiceNotifier::stopping() const { return send("STOPPING=1"); }

Status ServiceNotifier::send(std::string_view message) const {
  if (!active()) return Status::success();
  // MSG_DONTWAIT: a service manager whose queue is full makes this fail with
  // EAGAIN instead of stalling the event loop that calls it.
  ssize_t sent;
  int failure = 0;
  do {
    sent = ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address_), addressLength_);
    failure = sent < 0 ? errno : 0;
  } while (failure == EINTR);
  if (sent >= 0 && static_cast<std::size_t>(sent) == message.size()) return Status::success();
  // "notify socket "/run/systemd/notify": WATCHDOG: Connection refused"
  const std::string layout = "notify socket " + quoted(socketName_) + ": " +
                             std::string(message.substr(0, message.find('='))) + ": ";
  if (sent < 0) return Error::fromErrno(failure).wrap(layout + "%w");
  return Error(layout + std::to_string(sent) + " of " + std::to_string(message.size()) + " bytes sent");
}

}  // namespace camstream
