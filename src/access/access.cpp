// Who may watch; see access.hpp.
#include "access/access.hpp"

#include <sched.h>
#include <sys/random.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "access/libcrypto.hpp"
#include "base/log.hpp"

namespace camstream {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using access::Clock;

namespace {

void fillRandom(std::uint8_t* bytes, std::size_t size) {
  for (std::size_t filled = 0; filled < size;) {
    const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
    // EINTR only, before the kernel's pool is ready; nothing else can fail for a few bytes.
  }
}

// What a client sent as a name, fit for a log line: printable ASCII kept, anything else
// escaped, and no more than a line's worth.
std::string printable(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  std::string shown;
  for (unsigned char c : text.substr(0, kLongest)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      shown.push_back(static_cast<char>(c));
    } else {
      static constexpr char kDigits[] = "0123456789abcdef";
      shown.append("\\x").push_back(kDigits[c >> 4]);
      shown.push_back(kDigits[c & 0x0f]);
    }
  }
  if (text.size() > kLongest) shown += "...";
  return shown;
}

// Two threads, but on a machine of two cores or fewer one, so that a crowd of guesses, each of
// which keeps a core busy for milliseconds, always leaves the event loop a core of its own.
std::size_t verifierThreads() {
  // The cores this process may run on (taskset, a cpuset), not all the machine has.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, access::kVerifierThreads);
}

// What an unknown name is verified against, so that it costs what a wrong password costs: the
// hash of one of the file's accounts (the same kind and cost as theirs; which one follows from
// the name, so that a name always costs the same), or, with no accounts, a yescrypt one.
const std::string& standInHash(const Users& users, const std::string& name) {
  if (users.accounts.empty()) return dummyHash();
  return users.accounts[std::hash<std::string>()(name) % users.accounts.size()].hash;
}

bool sameFile(const struct ::stat& a, const struct ::stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Runs `work` (bool()) on `pool` and resumes the awaiting coroutine on its own executor with the
// result. (The initiation is a named object, and so is the caller's work: g++ 12 destroys some
// temporaries of a co_await expression twice.)
template <typename Work>
asio::awaitable<bool> onPool(asio::thread_pool& pool, Work work) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto initiation = [&pool, &home, &work](auto handler) {
    asio::post(pool, [home, work = std::move(work), handler = std::move(handler)]() mutable {
      const bool result = work();
      asio::post(home, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
    });
  };
  const bool result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(initiation,
                                                                                               asio::use_awaitable);
  co_return result;
}

}  // namespace

GuessLimiter::GuessLimiter(std::size_t capacity, unsigned allowed, std::chrono::seconds window)
    : capacity_(std::max<std::size_t>(capacity, 1)), allowed_(allowed), window_(window) {}

std::size_t GuessLimiter::KeyHash::operator()(const Key& key) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

GuessLimiter::Key GuessLimiter::keyOf(const asio::ip::address& client) {
  Key key{};
  if (client.is_v4()) {
    const auto bytes = client.to_v4().to_bytes();
    key[0] = 4;
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  } else {
    const auto bytes = client.to_v6().to_bytes();
    key[0] = 6;
    std::copy(bytes.begin(), bytes.begin() + 8, key.begin() + 1);  // the /64
  }
  return key;
}

GuessLimiter::Entry& GuessLimiter::touch(const Key& key, Clock::time_point now) {
  if (auto found = byClient_.find(key); found != byClient_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second);
    return *found->second;
  }
  if (byClient_.size() >= capacity_) {
    byClient_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front(Entry{key, now, 0});
  byClient_.emplace(key, recent_.begin());
  return recent_.front();
}

std::chrono::seconds GuessLimiter::waitFor(const asio::ip::address& client, Clock::time_point now) {
  const auto found = byClient_.find(keyOf(client));
  if (found == byClient_.end()) return std::chrono::seconds(0);
  const Entry& entry = *found->second;
  const Clock::time_point windowEnd = entry.windowStart + window_;
  if (entry.refusals < allowed_ || now >= windowEnd) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(windowEnd - now);
}

void GuessLimiter::forgive(const asio::ip::address& client) {
  const auto found = byClient_.find(keyOf(client));
  if (found != byClient_.end() && found->second->refusals > 0) --found->second->refusals;
}

void GuessLimiter::refused(const asio::ip::address& client, Clock::time_point now) {
  Entry& entry = touch(keyOf(client), now);
  if (now >= entry.windowStart + window_) {
    entry.windowStart = now;
    entry.refusals = 0;
  }
  ++entry.refusals;
}

VerifiedCredentials::VerifiedCredentials(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(std::max<std::size_t>(capacity, 1)), lifetime_(lifetime) {
  fillRandom(key_.data(), key_.size());
}

std::size_t VerifiedCredentials::DigestHash::operator()(const Digest& digest) const noexcept {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);  // a keyed hash already: any 8 bytes will do
  return value;
}

VerifiedCredentials::Digest VerifiedCredentials::digestOf(std::string_view header) const {
  return crypto::hmacSha256(key_, header);
}

bool VerifiedCredentials::contains(std::string_view header, Clock::time_point now) {
  const auto found = byDigest_.find(digestOf(header));
  if (found == byDigest_.end()) return false;
  if (now - found->second.first < lifetime_) return true;
  order_.erase(found->second.second);
  byDigest_.erase(found);
  return false;
}

void VerifiedCredentials::add(std::string_view header, Clock::time_point now) {
  const Digest digest = digestOf(header);
  if (auto found = byDigest_.find(digest); found != byDigest_.end()) {
    found->second.first = now;
    order_.splice(order_.end(), order_, found->second.second);
    return;
  }
  if (byDigest_.size() >= capacity_) {
    byDigest_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(digest);
  byDigest_.emplace(digest, std::make_pair(now, std::prev(order_.end())));
}

Result<std::shared_ptr<BasicAccess>> BasicAccess::open(std::string usersFile) {
  if (Status crypto = crypto::load(); !crypto) return crypto.error();
  struct ::stat seen {};
  if (::stat(usersFile.c_str(), &seen) != 0) return Error::fromErrno(errno).wrap(usersFile + ": %w");
  Result<Users> users = readUsers(usersFile);
  if (!users) return users.error();
  return std::shared_ptr<BasicAccess>(new BasicAccess(std::move(usersFile), std::move(users).value(), seen));
}

BasicAccess::BasicAccess(std::string usersFile, Users users, struct ::stat seen)
    : usersFile_(std::move(usersFile)),
      users_(std::make_shared<const Users>(std::move(users))),
      seen_(seen),
      checkedAt_(Clock::now()),
      guesses_(access::kGuessTableSize, access::kRefusalsAllowed, access::kGuessWindow),
      verified_(access::kVerifiedTableSize, access::kVerifiedLifetime),
      verifiers_(verifierThreads()) {}

BasicAccess::~BasicAccess() { verifiers_.join(); }

void BasicAccess::reloadIfChanged(Clock::time_point now) {
  if (now - checkedAt_ < access::kUsersFileCheck) return;
  checkedAt_ = now;
  struct ::stat current {};
  if (::stat(usersFile_.c_str(), &current) != 0) {
    // Taken away: nobody is let in on what it held, until it is back.
    if (errno != ENOENT || (users_->accounts.empty() && users_->keys.empty())) return;
    replaceUsers(std::make_shared<const Users>());
    seen_ = {};
    log::line("access: " + usersFile_ + " is gone; nobody is let in until it is back");
    return;
  }
  if (sameFile(current, seen_)) return;
  seen_ = current;
  Result<Users> users = readUsers(usersFile_);
  if (!users) {
    log::line("access: " + users.error().text() + "; the accounts read before stay");
    return;
  }
  replaceUsers(std::make_shared<const Users>(std::move(users).value()));
  log::line("access: " + usersFile_ + " read again");
}

void BasicAccess::replaceUsers(std::shared_ptr<const Users> users) {
  for (const Account& before : users_->accounts) {
    const bool kept = std::any_of(users->accounts.begin(), users->accounts.end(), [&before](const Account& now) {
      return now.name == before.name && now.hash == before.hash;
    });
    if (!kept) namesTakenBack_.insert(before.name);
  }
  keysTakenBack_ = keysTakenBack_ || std::any_of(users_->keys.begin(), users_->keys.end(), [&users](const AccessKey& before) {
    return std::none_of(users->keys.begin(), users->keys.end(),
                        [&before](const AccessKey& now) { return now.digest == before.digest; });
  });
  users_ = std::move(users);
  verified_.clear();  // a password or key taken out must stop working now
}

bool BasicAccess::accessTakenBack() {
  reloadIfChanged(Clock::now());
  namesToEnd_ = std::exchange(namesTakenBack_, {});
  return !namesToEnd_.empty() || std::exchange(keysTakenBack_, false);
}

bool BasicAccess::stillAdmits(const Request& request) {
  const auto target = request.target();
  if (std::optional<std::string_view> key = queryParameter(std::string_view(target.data(), target.size()), "key"))
    return findKey(*users_, *key).has_value();
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return false;  // check() lets nobody in without credentials
  std::optional<BasicCredentials> credentials =
      parseBasicAuthorization(std::string_view(header->value().data(), header->value().size()));
  return credentials && !namesToEnd_.contains(credentials->name);
}

asio::awaitable<bool> BasicAccess::verify(const std::string& name, const std::string& password) {
  const std::shared_ptr<const Users> users = users_;  // as they were when the attempt came
  const auto account = std::find_if(users->accounts.begin(), users->accounts.end(),
                                    [&name](const Account& candidate) { return candidate.name == name; });
  const bool known = account != users->accounts.end();
  auto check = [password, hash = known ? account->hash : standInHash(*users, name)] {
    return verifyPassword(password, hash);
  };
  ++pending_;
  const bool matches = co_await onPool(verifiers_, std::move(check));
  --pending_;
  // The file may have changed while the hash was computed: an account taken out meanwhile, or
  // given another password, must not get in on the old one.
  if (!known || !matches) co_return false;
  co_return users == users_ || std::any_of(users_->accounts.begin(), users_->accounts.end(), [&](const Account& now) {
    return now.name == name && now.hash == account->hash;
  });
}

std::optional<Answer> BasicAccess::refuse(const asio::ip::address& client, std::string_view why,
                                          const Request& request) {
  log::line("access: refused " + client.to_string() + ": " + std::string(why));
  return unauthorizedResponse(request);
}

asio::awaitable<std::optional<Answer>> BasicAccess::check(const Request& request, const asio::ip::address& client) {
  const Clock::time_point now = Clock::now();
  reloadIfChanged(now);
  if (const std::chrono::seconds wait = guesses_.waitFor(client, now); wait.count() > 0)
    co_return tooManyResponse(wait);  // and no hash is computed for it

  const auto target = request.target();
  if (std::optional<std::string_view> key = queryParameter(std::string_view(target.data(), target.size()), "key")) {
    if (findKey(*users_, *key)) co_return std::nullopt;
    guesses_.refused(client, now);
    co_return refuse(client, "an unknown or revoked key", request);
  }
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) co_return unauthorizedResponse(request);  // asks for credentials: no attempt yet
  const std::string_view value(header->value().data(), header->value().size());
  if (verified_.contains(value, now)) co_return std::nullopt;
  std::optional<BasicCredentials> credentials = parseBasicAuthorization(value);
  if (!credentials) {
    guesses_.refused(client, now);
    co_return refuse(client, "malformed credentials", request);
  }
  if (pending_ >= access::kPendingVerifications) co_return busyResponse();
  // Counted as refused while it is verified, so that a client cannot have more guesses under
  // way than it may make; taken back if it was right.
  guesses_.refused(client, now);
  if (co_await verify(credentials->name, credentials->password)) {
    guesses_.forgive(client);
    verified_.add(value, Clock::now());
    co_return std::nullopt;
  }
  co_return refuse(client, "name \"" + printable(credentials->name) + "\"", request);
}

Answer unauthorizedResponse(const Request& request) {
  Answer response(http::status::unauthorized, 11);
  response.set(http::field::www_authenticate, "Basic realm=\"camstream\", charset=\"UTF-8\"");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "401 Unauthorized\n";
  response.prepare_payload();
  response.keep_alive(request.keep_alive());  // a browser asks again on the same connection
  return response;
}

Answer tooManyResponse(std::chrono::seconds retryAfter) {
  Answer response(http::status::too_many_requests, 11);
  response.set(http::field::retry_after, std::to_string(retryAfter.count()));
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "429 Too Many Requests\n";
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

Answer busyResponse() {
  Answer response(http::status::service_unavailable, 11);
  response.set(http::field::retry_after, "1");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "503 Service Unavailable\n";
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

std::optional<std::string_view> queryParameter(std::string_view target, std::string_view name) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace camstream
