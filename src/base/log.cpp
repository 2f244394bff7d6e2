// The process-wide logger; see log.hpp.
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace camstream::log {

std::string format(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string text;
  text.reserve(length + message.size() + 1);
  text.append(stamp, length).append(message);
  if (message.empty() || message.back() != '\n') text.push_back('\n');
  return text;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: there is nobody left to tell
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void line(std::string_view message) { writeAll(STDERR_FILENO, format(message)); }

void fatal(std::string_view message) {
  line(message);
  std::fflush(stdout);  // the format report must not be lost with the process
  ::_exit(1);
}

}  // namespace camstream::log
