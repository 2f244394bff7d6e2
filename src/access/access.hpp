// Who may watch: the accounts and keys of a users file, asked for before every request is routed.
//
// A password is checked against its crypt(3) hash, which costs milliseconds by design, so it is
// never checked on the event loop: a small pool of threads does it while the connection's
// coroutine waits. A header that was verified once is remembered for a while (by a keyed hash of
// it, never the header itself), so a viewer that reconnects costs no second verification, and a
// client that keeps guessing is told to wait before any hash is computed for it.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "access/accounts.hpp"
#include "base/error.hpp"
#include "http/awaitable.hpp"
#include "http/http_server.hpp"

namespace camstream {

namespace access {
using Clock = std::chrono::steady_clock;

// Refused attempts a client may make in a window before it must wait for the window's end.
inline constexpr unsigned kRefusalsAllowed = 10;
inline constexpr std::chrono::seconds kGuessWindow{60};
// Clients whose refusals are remembered; the one heard from least recently goes first.
inline constexpr std::size_t kGuessTableSize = 4096;
// How long a verified Authorization header is taken without a second verification: long
// enough that a viewer that reconnects, a dashboard that reloads, a player that retries never
// wait for a hash again, short enough that a password taken out of the file stops working soon
// even if nobody touches the file (a change of the file empties the cache at once).
inline constexpr std::chrono::minutes kVerifiedLifetime{10};
inline constexpr std::size_t kVerifiedTableSize = 1024;
// Threads that verify passwords (at most; one on a machine of two cores), and verifications that
// may wait for one: a crowd of guesses beyond that is answered 503 at once instead of queueing
// hashes.
inline constexpr std::size_t kVerifierThreads = 2;
inline constexpr std::size_t kPendingVerifications = 32;
// The users file is looked at again for changes at most this often.
inline constexpr std::chrono::seconds kUsersFileCheck{1};
}  // namespace access

// Counts the refused attempts of each client: an IPv4 address, or the /64 network of an IPv6
// one, since a single host there holds a whole /64. Bounded: the client heard from least
// recently is forgotten first.
class GuessLimiter {
 public:
  GuessLimiter(std::size_t capacity, unsigned allowed, std::chrono::seconds window);
  // How long `client` must wait before it may try again; zero when it may now.
  [[nodiscard]] std::chrono::seconds waitFor(const boost::asio::ip::address& client, access::Clock::time_point now);
  void refused(const boost::asio::ip::address& client, access::Clock::time_point now);
  // Takes back one refusal of `client`: an attempt counted while it was verified was right.
  void forgive(const boost::asio::ip::address& client);
  [[nodiscard]] std::size_t size() const { return byClient_.size(); }

 private:
  using Key = std::array<std::uint8_t, 9>;  // family, then 4 or 8 bytes of the address
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Entry {
    Key key;
    access::Clock::time_point windowStart;
    unsigned refusals = 0;
  };
  static Key keyOf(const boost::asio::ip::address& client);
  Entry& touch(const Key& key, access::Clock::time_point now);

  const std::size_t capacity_;
  const unsigned allowed_;
  const std::chrono::seconds window_;
  std::list<Entry> recent_;  // most recently heard from first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> byClient_;
};

// Authorization headers verified lately, by a keyed hash of their value: the table holds no
// password, and not even a hash that could be attacked offline without the key, which lives only
// in this process.
class VerifiedCredentials {
 public:
  VerifiedCredentials(std::size_t capacity, std::chrono::seconds lifetime);
  [[nodiscard]] bool contains(std::string_view header, access::Clock::time_point now);
  void add(std::string_view header, access::Clock::time_point now);
  void clear() {
    byDigest_.clear();
    order_.clear();
  }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
  };
  Digest digestOf(std::string_view header) const;

  const std::size_t capacity_;
  const std::chrono::seconds lifetime_;
  std::array<std::uint8_t, 32> key_{};
  std::list<Digest> order_;  // oldest first
  std::unordered_map<Digest, std::pair<access::Clock::time_point, std::list<Digest>::iterator>, DigestHash> byDigest_;
};

// The gate of a users file: HTTP Basic credentials (RFC 7617) or a key in the query ("?key=").
class BasicAccess final : public AccessGate {
 public:
  // Reads the users file; its error names the file and the line.
  static Result<std::shared_ptr<BasicAccess>> open(std::string usersFile);
  ~BasicAccess() override;
  BasicAccess(const BasicAccess&) = delete;
  BasicAccess& operator=(const BasicAccess&) = delete;

  boost::asio::awaitable<std::optional<Answer>> check(const Request& request,
                                                      const boost::asio::ip::address& client) override;
  bool accessTakenBack() override;
  bool stillAdmits(const Request& request) override;

 private:
  BasicAccess(std::string usersFile, Users users, struct ::stat seen);
  void reloadIfChanged(access::Clock::time_point now);
  // Takes `users` in place of the accounts and keys in force, noting the names whose password
  // changed or went.
  void replaceUsers(std::shared_ptr<const Users> users);
  // Whether `password` is `name`'s, verified on the pool; an unknown name costs the same.
  boost::asio::awaitable<bool> verify(const std::string& name, const std::string& password);
  // Logs a refused attempt (counted by the caller) and makes its answer.
  std::optional<Answer> refuse(const boost::asio::ip::address& client, std::string_view why, const Request& request);

  const std::string usersFile_;
  std::shared_ptr<const Users> users_;
  // Names whose password changed or went since accessTakenBack() last looked, and as it saw them.
  std::unordered_set<std::string> namesTakenBack_, namesToEnd_;
  bool keysTakenBack_ = false;
  struct ::stat seen_ {};
  access::Clock::time_point checkedAt_;
  GuessLimiter guesses_;
  VerifiedCredentials verified_;
  std::size_t pending_ = 0;
  boost::asio::thread_pool verifiers_;
};

// The answers of the gate.
Answer unauthorizedResponse(const Request& request);
Answer tooManyResponse(std::chrono::seconds retryAfter);
Answer busyResponse();

// The value of the query parameter `name` in a request target, if it has one.
std::optional<std::string_view> queryParameter(std::string_view target, std::string_view name);

}  // namespace camstream
