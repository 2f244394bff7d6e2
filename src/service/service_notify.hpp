// Telling systemd how the service is doing: readiness, a status line and
// watchdog pings, as the datagrams of the sd_notify(3) protocol.
//
// systemd hands a service started with Type=notify the address of its notify
// socket in NOTIFY_SOCKET ("/run/systemd/notify", or "@name" for an abstract
// socket), and with WatchdogSec= also WATCHDOG_USEC (the watchdog's timeout
// in microseconds) and WATCHDOG_PID (the process it is meant for). Each
// message is one AF_UNIX datagram of newline-separated assignments, such as
// "READY=1" or "WATCHDOG=1".
//
// The datagram is written here rather than by libsystemd's sd_notify():
// linking libsystemd maps it and six libraries it needs (libcap, libgcrypt,
// libgpg-error, liblzma, libzstd, liblz4) into the process at every start,
// for one sendto(2). Measured on Debian 12 (systemd 252) with a tiny C
// program that sends "READY=1" and nothing else: VmRSS 2.29-2.42 MB with
// libsystemd against 1.14-1.30 MB without (about +1.1 MB, nearly all of it
// file-backed), VmSize 5.9 MB against 2.5 MB, 9 shared objects mapped against
// 2, and about 1.7 ms against 0.95 ms from exec to exit.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"

namespace camstream {

class ServiceNotifier {
 public:
  // A notifier that sends nothing: every call succeeds at once.
  ServiceNotifier() = default;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and takes all three
  // out of the environment, so that child processes (v4l2-ctl) neither talk
  // to systemd nor think its watchdog is theirs; they are taken out even when
  // they do not parse. unsetenv(3) is not thread-safe: call this at start-up,
  // before any other thread runs.
  //
  // Without NOTIFY_SOCKET it opens nothing, and neither does anything it
  // returns. With it, it opens the socket that every message leaves from
  // (close-on-exec). An error says which variable is malformed (a
  // NOTIFY_SOCKET that is neither an absolute path nor "@name", or too long;
  // a WATCHDOG_USEC that is not a positive number of microseconds; a
  // WATCHDOG_PID that is not a process ID) or that the socket could not be
  // made (errno at the root).
  static Result<ServiceNotifier> fromEnvironment();

  // Whether messages go anywhere: NOTIFY_SOCKET was set.
  [[nodiscard]] bool active() const { return socket_.valid(); }

  // How often to send watchdog(): half the watchdog's timeout, as systemd
  // advises. nullopt when there is no watchdog for this process (no
  // WATCHDOG_USEC, a WATCHDOG_PID of another process, or no NOTIFY_SOCKET).
  [[nodiscard]] std::optional<std::chrono::microseconds> watchdogInterval() const;

  // Each message leaves in one non-blocking datagram without SIGPIPE: a
  // service manager that is gone (ENOENT, ECONNREFUSED) or too busy to read
  // (EAGAIN) gives a failed Status at once, never a wait. Nothing is logged
  // here; a failure is not fatal, and the caller decides whether to mention
  // it. Safe to call from any thread. On a notifier that is not active()
  // each one succeeds without a system call.

  // "READY=1": start-up is over, and systemd may start the units after this
  // one.
  Status ready() const;
  // "STATUS=text", shown by systemctl status. Newlines in `text` become
  // spaces: in the protocol they would start another assignment.
  Status status(std::string_view text) const;
  // "WATCHDOG=1": the service is alive. Sends nothing (and succeeds) when
  // the watchdog is not this process's.
  Status watchdog() const;
  // "STOPPING=1": the service is shutting down.
  Status stopping() const;

 private:
  Status send(std::string_view message) const;

  FileDescriptor socket_;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::string socketName_;  // NOTIFY_SOCKET as given, for error texts
  std::optional<std::chrono::microseconds> watchdogTimeout_;
};

}  // namespace camstream
