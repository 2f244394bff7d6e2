// Clients of a service with accounts: someone guessing passwords from many addresses at a steady
// rate, and a viewer that connects again and again with the same credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace camstream::bench {

// The header field of HTTP Basic credentials, "Authorization: Basic ...\r\n".
std::string basicAuthorization(std::string_view name, std::string_view password);

// What the service answered the guesses, by status.
struct GuessAnswers {
  std::size_t sent = 0;
  std::size_t unauthorized = 0;  // 401: a hash was computed for it
  std::size_t tooMany = 0;       // 429: the address had used up its attempts, no hash
  std::size_t busy = 0;          // 503: every verifier was taken, no hash
  std::size_t other = 0;         // any other status
  std::size_t unanswered = 0;    // no status line within 5 s, or before the flood stopped
};

// From its own thread, `perSecond` requests a second, each on a connection of its own bound to the
// next of `sources` (IPv4 literals) in turn, to 127.0.0.1:9090; each connection is closed once
// its status line is in.
class GuessFlood {
 public:
  GuessFlood(std::vector<std::string> sources, double perSecond, std::string request);
  ~GuessFlood();  // stops
  GuessFlood(const GuessFlood&) = delete;
  GuessFlood& operator=(const GuessFlood&) = delete;

  // Stops sending, closes what is still open and tells what came back; the error, when a
  // connection could not be made, is in error().
  GuessAnswers stop();
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  void run(std::stop_token stop);

  std::vector<std::string> sources_;
  std::chrono::nanoseconds interval_;
  std::string request_;
  GuessAnswers answers_;
  std::string error_;
  std::jthread thread_;  // last: it starts once the rest is there
};

// Connects to 127.0.0.1:9090, sends `request` and reads until the end of the response head: the
// time that took, from before the connect, or nullopt (with `error`) when the head did not come
// within 5 s or its status was not 200. The connection is then reset.
std::optional<std::chrono::nanoseconds> timeResponseHead(const std::string& request, std::string& error);

}  // namespace camstream::bench
