// Log lines of the server that must not fail where they are written: on the loop, in handlers
// that may not throw, and for caps that a flood reaches over and over.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "http/peer_limits.hpp"

namespace camstream::serving {

inline void logQuietly(std::string_view prefix, std::string_view detail, std::string_view suffix = {}) noexcept {
  try {
    log::line(std::string(prefix).append(detail).append(suffix));
  } catch (...) {  // out of memory while logging: nothing better to do
  }
}

// A cap that was reached, told at most once per interval.
class CapLog {
 public:
  // Logs the line that `describe` makes, unless a line was told within the interval; the line is
  // not even made then.
  template <typename Describe>
  void tell(Describe&& describe) noexcept {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < limits::kCapLogInterval) return;
    last_ = now;
    try {
      log::line(std::string(describe()) + " (told at most once a minute)");
    } catch (...) {  // out of memory while logging: nothing better to do
    }
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace camstream::serving
