// What the listener does when accept() fails, and when the connection limit is reached: which
// errors are the client's and retried at once, which a shortage that is waited out with a
// back-off, which end the listener; and which connection makes room for a new one.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/asio_support.hpp"
#include "http/server_state.hpp"

namespace camstream::serving {

enum class AcceptOutcome { Retry, RetryAfterPause, Fail };

// What an accept() that failed with `errnum` calls for.
AcceptOutcome classifyAcceptError(int errnum);

// What the accept loop does once accept() has failed with `ec`: ends with the status returned,
// or goes on, after a pause when `shortage` has been set to its reason.
std::optional<Status> afterAcceptFailure(const ServerState& state, const ErrorCode& ec,
                                         std::optional<std::string>& shortage);

// Waits out a shortage of descriptors or memory: accept() would fail again at once on a listen
// queue that stays readable. Starts at 5 ms, doubles up to 1 s, and logs once per streak so a
// long shortage cannot flood the log. The loop serves everyone else meanwhile.
class ShortagePacer {
 public:
  explicit ShortagePacer(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::awaitable<void> wait(std::string_view reason);
  void reset() noexcept {
    waiting_ = false;
    delay_ = kShortest;
  }

 private:
  static constexpr std::chrono::milliseconds kShortest{5};
  static constexpr std::chrono::milliseconds kLongest{1000};
  asio::steady_timer timer_;
  std::chrono::milliseconds delay_ = kShortest;
  bool waiting_ = false;
};

// At the connection limit, the oldest connection that has sent nothing makes room for a new one;
// false when there is none, and the new one must go.
bool makeRoom(ServerState& state);

}  // namespace camstream::serving
