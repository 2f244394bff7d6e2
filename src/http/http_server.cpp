// The HTTP/1.1 listener. It accepts TCP connections and serves each as a coroutine of its own on
// the server's loop, parses requests with Boost.Beast, sends a request to the handler registered
// for its exact path or answers 404 itself, and keeps a connection open between 404s. Nothing a
// client sends can end the process, and nothing a client does (or fails to do) blocks the loop:
// every wait on a peer is a suspended coroutine, and every failure stays on its own connection.
#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <list>
#include <functional>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "http/chunk_arena.hpp"
#include "http/discard_body.hpp"
#include "http/listen_address.hpp"
#include "base/log.hpp"
#include "http/peer_limits.hpp"
#include "http/tls.hpp"

namespace camstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

using Clock = std::chrono::steady_clock;

// What the server keeps of one open connection: enough to shut it down on stop(), to close it
// when a wait for its peer runs out, and to pick it first at the connection limit.
struct ConnectionWatch {
  explicit ConnectionWatch(tcp::socket& watched) : socket(&watched) {}
  tcp::socket* socket;
  // When the wait for the peer that is under way runs out; none while nothing waits for it.
  Clock::time_point deadline = Clock::time_point::max();
  // While a write waits for the peer: the bytes its socket held then, sent or not, that the
  // peer had not acknowledged. Fewer at the deadline is progress, and the wait goes on.
  std::optional<int> unacknowledged;
  bool expired = false;  // its deadline passed, and it was shut down
  bool revoked = false;  // shut down because the access that let its request in was taken back
  // The request a handler serves on it while it does, when the server has an access gate.
  const Request* served = nullptr;
  bool dropped = false;  // closed at the connection limit, to make room for a newer one
  // Its place among the connections that have sent nothing yet, while it is one of them.
  std::optional<std::list<ConnectionWatch*, ChunkAllocator<ConnectionWatch*>>::iterator> idleEntry;
};

// A cap that was reached, told at most once per interval.
class CapLog {
 public:
  // Logs the line that `describe` makes, unless a line was told within the interval; the line is
  // not even made then.
  template <typename Describe>
  void tell(Describe&& describe) noexcept {
    const Clock::time_point now = Clock::now();
    if (last_ && now - *last_ < limits::kCapLogInterval) return;
    last_ = now;
    try {
      log::line(std::string(describe()) + " (told at most once a minute)");
    } catch (...) {  // out of memory while logging: nothing better to do
    }
  }

 private:
  std::optional<Clock::time_point> last_;
};

// Shared with the connection coroutines. Everything but `open` is touched on the loop's thread
// only.
struct detail::ServerState {
  explicit ServerState(asio::any_io_executor loop) : executor(std::move(loop)), sweeper(executor) {}

  ChunkArena arena;  // for connections that have not sent anything yet; outlives them all
  asio::any_io_executor executor;
  std::map<std::string, Handler, std::less<>> routes;
  std::string address;  // as given to listen(), for error texts
  // One listening socket per address that the listen address stands for: the wildcard takes
  // IPv6 and IPv4 in one, a host name may stand for several.
  std::list<tcp::acceptor> acceptors;
  // Why an accept loop other than the first has ended; the first then ends with it.
  std::optional<Error> listenerFailure;
  // Open connections, oldest first.
  using ConnectionList = std::list<ConnectionWatch, ChunkAllocator<ConnectionWatch>>;
  ConnectionList connections{ChunkAllocator<ConnectionWatch>(arena)};
  // The open connections that have sent nothing yet, oldest first.
  using IdleList = std::list<ConnectionWatch*, ChunkAllocator<ConnectionWatch*>>;
  IdleList idle{ChunkAllocator<ConnectionWatch*>(arena)};
  std::size_t maxConnections = limits::kDefaultMaxConnections;
  PeerDeadlines deadlines;
  std::shared_ptr<AccessGate> gate;  // none: everyone is served
  std::shared_ptr<const tls::Context> tls;  // HTTPS for connections from now on; none: plain HTTP
  // Fields every answer carries: those that let pages of another origin read them.
  std::vector<std::pair<std::string, std::string>> sharedFields;
  std::size_t dropping = 0;  // dropped at the limit, their descriptors closed, not yet freed
  std::atomic<std::size_t> open{0};
  // Closes connections whose deadline has passed, and hands memory back after crowds leave.
  asio::steady_timer sweeper;
  std::size_t closedSinceTrim = 0;
  std::size_t closedSinceTrimAtLastSweep = 0;  // unchanged since: the closing has stopped
  std::size_t recordsReserved = 0;  // see reserveDescriptorRecords()
  bool reserving = false;
  CapLog connectionCap, headCap, unsentCap;
  bool stopping = false;
};

using detail::ServerState;

namespace {

// How much, and for how long, a closing connection reads from a client that still sends; see
// lingeringClose().
constexpr std::size_t kLingerDrainLimit = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{5};
// Pieces per sendmsg; far below IOV_MAX.
constexpr std::size_t kMaxPieces = 16;
// How often deadlines are looked at: a deadline is met within this much of its time.
constexpr std::chrono::milliseconds kSweepInterval{500};
// After this many connections have closed, the free memory in the heap goes back to the system.
// The C library keeps what crowds of connections freed, pinned between longer-lived allocations,
// for as long as the process lives; trimming once per crowd costs a fraction of a millisecond.
constexpr std::size_t kTrimAfterClosed = 64;
// What a stream reads at a time of whatever its viewer sends (a body, pipelined requests) while
// it watches for the viewer's departure, before it lets the loop run others.
constexpr std::size_t kDepartureDrainChunk = 4096;
constexpr int kDepartureDrainReads = 16;

// Every operation reports its failure in the error code instead of throwing.
auto withError(ErrorCode& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Error errorFrom(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return Error::fromErrno(ec.value());
  return Error(ec.message());
}

// "127.0.0.1:9090" or "[::1]:9090"; an IPv4 client of the dual-stack socket shows as IPv4.
std::string describe(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  port = ntohs(v6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// "30 s", or "250 ms" for what is not whole seconds.
std::string inWords(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The address at one end of a connection (::getsockname or ::getpeername); nullopt once the
// connection is gone.
std::optional<std::string> endOf(int fd, int (*query)(int, sockaddr*, socklen_t*) noexcept) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (query(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  return describe(address);
}

// The client's address, for log lines.
std::string peerOf(int fd) { return endOf(fd, ::getpeername).value_or("?"); }

// "write tcp 127.0.0.1:9090->127.0.0.1:40412: " for the errors of one connection.
std::string writeContext(int fd) {
  const std::optional<std::string> local = endOf(fd, ::getsockname), remote = endOf(fd, ::getpeername);
  if (!local || !remote) return "write tcp: ";
  return "write tcp " + *local + "->" + *remote + ": ";
}

bool isParseError(const ErrorCode& ec) {
  // A client that hangs up, before or in the middle of a request, is gone rather than wrong.
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool isHeadTooLong(const ErrorCode& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

const Handler* findRoute(const ServerState& state, const Request& request) {
  const auto target = request.target();
  std::optional<std::string_view> path = requestPath(std::string_view(target.data(), target.size()));
  if (!path) return nullptr;
  auto found = state.routes.find(*path);
  return found == state.routes.end() ? nullptr : &found->second;
}

void logQuietly(std::string_view prefix, std::string_view detail, std::string_view suffix = {}) noexcept {
  try {
    log::line(std::string(prefix).append(detail).append(suffix));
  } catch (...) {  // out of memory while logging: nothing better to do
  }
}

// Shuts a connection down whose peer kept us waiting too long. Nothing it still holds is worth
// sending, so its close resets the connection and frees the socket's buffers at once; the
// connection's coroutine, or its first-bytes wait, wakes with an error and ends.
void expire(ConnectionWatch& watch) {
  watch.expired = true;
  const ::linger reset{1, 0};
  ::setsockopt(watch.socket->native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ErrorCode ec;
  watch.socket->shutdown(tcp::socket::shutdown_both, ec);
  watch.socket->cancel(ec);
}

// The bytes in the socket's send queue that the peer has not acknowledged yet.
std::optional<int> unacknowledgedBytes(tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

// A connection known to the server for as long as it is open, with its deadline.
class TrackedConnection {
 public:
  TrackedConnection(ServerState& state, tcp::socket& socket, Clock::duration patience)
      : state_(state), entry_(state.connections.emplace(state.connections.end(), socket)) {
    ++state_.open;
    ErrorCode ec;
    if (state_.stopping) socket.shutdown(tcp::socket::shutdown_both, ec);
    expireAfter(patience);
  }
  ~TrackedConnection() {
    leaveIdle();
    if (entry_->dropped) --state_.dropping;
    state_.connections.erase(entry_);
    --state_.open;
    ++state_.closedSinceTrim;
  }
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  // The wait for the peer that starts now ends the connection after `patience`.
  void expireAfter(Clock::duration patience) { expireAt(Clock::now() + patience); }
  void expireAt(Clock::time_point deadline) {
    entry_->deadline = deadline;
    entry_->unacknowledged.reset();
  }
  [[nodiscard]] Clock::time_point deadline() const { return entry_->deadline; }
  // A write that starts waiting for the peer now ends the connection once the peer has taken
  // nothing for the stalled-write deadline: neither our write nor the bytes the kernel holds for
  // it move on.
  void expireIfWriteStalls() {
    expireAfter(state_.deadlines.stalledWrite);
    entry_->unacknowledged = unacknowledgedBytes(*entry_->socket);
  }
  // Nothing waits for the peer now.
  void noDeadline() {
    entry_->deadline = Clock::time_point::max();
    entry_->unacknowledged.reset();
  }
  [[nodiscard]] bool expired() const { return entry_->expired; }
  [[nodiscard]] bool revoked() const { return entry_->revoked; }
  // The request a handler serves now, to be asked about when access is taken back; nullptr once
  // it is done.
  void serving(const Request* request) { entry_->served = request; }
  // Expired, or closed at the connection limit.
  [[nodiscard]] bool gone() const { return entry_->expired || entry_->dropped; }
  [[nodiscard]] ServerState& server() const { return state_; }

  // One of the connections that have sent nothing yet, the first to go at the limit.
  void listIdle() { entry_->idleEntry = state_.idle.insert(state_.idle.end(), &*entry_); }
  void leaveIdle() {
    if (entry_->idleEntry) state_.idle.erase(*std::exchange(entry_->idleEntry, std::nullopt));
  }

 private:
  ServerState& state_;
  ServerState::ConnectionList::iterator entry_;
};

// A connection's bytes as its requests and responses see them: the socket's own, or with TLS
// what its records carry. Deadlines, the unsent-bytes cap and the stall watch apply to the
// socket underneath either way.
struct Wire {
  tcp::socket& socket;
  TrackedConnection& tracked;
  tls::Session* tls = nullptr;  // none: plain HTTP
};

// Every byte of `pieces`, gathered: one sendmsg for all of them unless the kernel takes only part,
// then the rest. Not asio::async_write: its transfer_all hands the socket at most 64 KiB at a
// time, which would cut every frame into several sendmsg calls and, with TCP_NODELAY, into
// separate pushes. Asio sends with MSG_NOSIGNAL, so a viewer that left gives EPIPE, not a SIGPIPE
// that ends the process. A wait for the socket that sees no progress for the stalled-write
// timeout ends with the connection expired.
asio::awaitable<void> sendAll(tcp::socket& socket, TrackedConnection& tracked, std::span<const ConstBuffer> pieces,
                              ErrorCode& ec) {
  ec = {};
  std::array<ConstBuffer, kMaxPieces> left{};
  for (std::size_t batch = 0; batch < pieces.size() && !ec; batch += left.size()) {
    const std::size_t count = std::min(left.size(), pieces.size() - batch);
    std::copy_n(pieces.begin() + static_cast<std::ptrdiff_t>(batch), count, left.begin());
    for (std::span<ConstBuffer> rest(left.data(), count); !rest.empty() && !ec;) {
      // Most writes fit in the socket's buffer at once: send right away, and go through the
      // loop (a wait, a completion) only for what the socket cannot take yet.
      std::size_t sent = socket.write_some(rest, ec);
      if (ec == asio::error::would_block) {
        tracked.server().unsentCap.tell([&socket] {
          return "http: viewer " + peerOf(socket.native_handle()) +
                 " is behind: its socket holds all the unsent bytes it may, and its stream waits for it";
        });
        tracked.expireIfWriteStalls();
        sent = co_await socket.async_write_some(rest, withError(ec));
        tracked.noDeadline();
      }
      rest = withoutSent(rest, sent);
    }
  }
}

// The TLS records waiting to be sent, in one gathered write.
asio::awaitable<void> sendRecords(Wire& wire, ErrorCode& ec) {
  const ConstBuffer records = wire.tls->unsent();
  co_await sendAll(wire.socket, wire.tracked, {&records, 1}, ec);
  wire.tls->sent(records.size());  // after a failure nothing more is sent anyway
}

// The failure of a connection whose TLS records cannot be made (out of memory).
ErrorCode sealFailure() { return {EPROTO, boost::system::system_category()}; }

// Every byte of `pieces`, inside TLS records when the connection has TLS: the records of all
// the pieces leave in one gathered write, like the pieces themselves without TLS.
asio::awaitable<void> writeAll(Wire& wire, std::span<const ConstBuffer> pieces, ErrorCode& ec) {
  if (wire.tls == nullptr) {
    co_await sendAll(wire.socket, wire.tracked, pieces, ec);
    co_return;
  }
  ec = {};
  if (Status sealed = wire.tls->seal(pieces); !sealed) {
    ec = sealFailure();
    co_return;
  }
  co_await sendRecords(wire, ec);
}

// Some bytes of what the client sends: the socket's, or what arriving TLS records carry.
// asio::error::eof once the client has closed its side (or sent close_notify).
asio::awaitable<std::size_t> readSome(Wire& wire, asio::mutable_buffer into, ErrorCode& ec) {
  ec = {};
  if (wire.tls == nullptr) co_return co_await wire.socket.async_read_some(into, withError(ec));
  std::array<char, 4096> records;
  for (;;) {
    const tls::Session::Read got = wire.tls->read(static_cast<char*>(into.data()), into.size());
    // Reading may have left records for the peer (a reply to its key update).
    if (wire.tls->unsent().size() > 0) co_await sendRecords(wire, ec);
    if (ec) co_return 0;
    switch (got.kind) {
      case tls::Session::Read::Data:
        co_return got.size;
      case tls::Session::Read::Closed:
        ec = asio::error::eof;
        co_return 0;
      case tls::Session::Read::Failed:
        ec = asio::error::connection_aborted;
        co_return 0;
      case tls::Session::Read::NeedsMore:
        break;
    }
    const std::size_t arrived = co_await wire.socket.async_read_some(asio::buffer(records), withError(ec));
    if (ec == asio::error::eof) {
      ec = {};
      wire.tls->receivedEnd();  // what is left is read, and then the end is told
      continue;
    }
    if (ec) co_return 0;
    wire.tls->received(records.data(), arrived);
  }
}

using RequestParser = http::request_parser<DiscardBody>;

// The bytes of requests read but not yet parsed. No more than one request head fits: a peer
// cannot make a connection hold more, however much it sends.
using RequestBuffer = beast::flat_buffer;

// Reads until `parser` has a whole request head, as Beast's read_header does, from either kind
// of connection; what follows the head stays in `buffer`.
asio::awaitable<void> readHead(Wire& wire, RequestBuffer& buffer, RequestParser& parser, ErrorCode& ec) {
  ec = {};
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) co_return;
      ec = {};
    }
    // Reads grow from 512 bytes as the buffer does, up to what is left of its limit.
    const std::size_t room = std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                                      buffer.max_size() - buffer.size());
    if (room == 0) {
      ec = http::error::buffer_overflow;
      co_return;
    }
    const std::size_t got = co_await readSome(wire, buffer.prepare(room), ec);
    if (ec == asio::error::eof) {
      ec = {};
      if (parser.got_some())
        parser.put_eof(ec);  // a head cut off
      else
        ec = http::error::end_of_stream;
      co_return;
    }
    if (ec) co_return;
    buffer.commit(got);
  }
}

// Reads and drops what the client still sends, until it closes or the limit is reached.
asio::awaitable<void> drainUntilClosed(tcp::socket& socket) {
  std::array<char, 4096> sink;
  ErrorCode ec;
  for (std::size_t drained = 0; drained < kLingerDrainLimit && !ec;)
    drained += co_await socket.async_read_some(asio::buffer(sink), withError(ec));
}

// Ends the connection so that the client reads the whole response. close() with unread request
// bytes in the receive queue makes Linux send a RST, which can discard our response before the
// client read it (RFC 9112 section 9.6), so send FIN first (after TLS's close_notify) and read
// what the client still sends until it closes too, for a few seconds at most. An expired
// connection is reset instead.
asio::awaitable<void> lingeringClose(Wire& wire) {
  using namespace asio::experimental::awaitable_operators;
  if (wire.tracked.expired()) co_return;
  ErrorCode ec;
  if (wire.tls != nullptr) {
    wire.tls->close();
    co_await sendRecords(wire, ec);
  }
  wire.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer lingerTimer(wire.socket.get_executor(), kLingerTime);
  ErrorCode timeout;
  co_await (drainUntilClosed(wire.socket) || lingerTimer.async_wait(withError(timeout)));
}

// The bytes of a message as it goes on the wire; only its header when `headOnly`.
template <class Body>
std::string serialized(const http::response<Body>& message, bool headOnly) {
  std::ostringstream bytes;
  if (headOnly)
    bytes << message.base();
  else
    bytes << message;
  return std::move(bytes).str();
}

// A response of the server's own; its body stays home when the request was a HEAD. Returns the
// write's failure, if any.
template <class Body>
asio::awaitable<ErrorCode> writeAnswer(Wire& wire, const http::response<Body>& answer, bool headOnly) {
  ErrorCode ec;
  const std::string bytes = serialized(answer, headOnly);
  const ConstBuffer piece(bytes.data(), bytes.size());
  co_await writeAll(wire, {&piece, 1}, ec);
  co_return ec;
}

// Tells a stream once its viewer has gone: the client closed or reset the connection, or the
// connection expired. Whatever the client sends meanwhile (a body, requests behind the stream's,
// which are never served) is read and dropped, so that it cannot pile up in the socket. With
// TLS, the records are dropped unread too: the close_notify before a client's FIN tells no more
// than the FIN, and a reply to them could not go out between the records of a frame.
class DepartureWatch : public std::enable_shared_from_this<DepartureWatch> {
 public:
  using Callback = std::function<void(Status)>;
  DepartureWatch(tcp::socket& socket, Callback onDeparture, std::function<Error(const ErrorCode&)> failureOf)
      : socket_(socket), onDeparture_(std::move(onDeparture)), failureOf_(std::move(failureOf)) {}

  void arm() {
    socket_.async_wait(tcp::socket::wait_read, [watch = shared_from_this()](const ErrorCode& ec) {
      if (watch->onDeparture_) watch->readable(ec);
    });
  }
  // The stream is over: nothing is told any more.
  void end() noexcept { onDeparture_ = nullptr; }

 private:
  void readable(const ErrorCode& waitFailure) {
    if (waitFailure) return tell(failureOf_(waitFailure));
    std::array<char, kDepartureDrainChunk> sink;
    for (int reads = 0; reads < kDepartureDrainReads; ++reads) {
      const ssize_t got = ::recv(socket_.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
      if (got > 0) continue;
      if (got == 0) return tell(Status::success());
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return tell(failureOf_(ErrorCode(errno, boost::system::system_category())));
    }
    arm();
  }
  void tell(Status how) {
    Callback onDeparture = std::exchange(onDeparture_, nullptr);
    onDeparture(std::move(how));
  }

  tcp::socket& socket_;
  Callback onDeparture_;
  std::function<Error(const ErrorCode&)> failureOf_;
};

// The response of one handler, written straight to the connection.
class ConnectionResponse final : public ResponseWriter {
 public:
  // The addresses are read now: once the peer has reset the connection they are gone.
  ConnectionResponse(Wire& wire, bool headOnly)
      : wire_(wire), headOnly_(headOnly), writeContext_(writeContext(wire.socket.native_handle())) {}
  ~ConnectionResponse() override { watchDeparture(nullptr); }
  ConnectionResponse(const ConnectionResponse&) = delete;
  ConnectionResponse& operator=(const ConnectionResponse&) = delete;

  void setHeader(std::string_view name, std::string_view value) override {
    if (!headerSent_)
      header_.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
  }

  asio::awaitable<Status> writeHeader(http::status status) override {
    if (headerSent_) co_return outcome();
    headerSent_ = true;
    header_.version(11);
    header_.result(status);
    header_.keep_alive(false);  // the body runs until the connection ends
    if (ErrorCode ec = co_await writeAnswer(wire_, header_, false)) failure_ = failureOf(ec);
    co_return outcome();
  }

  void limitUnsentBytes(std::size_t bytes) override {
    const int limit = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
    ::setsockopt(wire_.socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }

  void watchDeparture(std::function<void(Status)> onDeparture) override {
    if (departure_) std::exchange(departure_, nullptr)->end();
    if (!onDeparture || headOnly_) return;
    departure_ = std::make_shared<DepartureWatch>(wire_.socket, std::move(onDeparture),
                                                  [this](const ErrorCode& ec) { return failureOf(ec); });
    departure_->arm();
  }

  asio::awaitable<Status> write(std::span<const ConstBuffer> pieces) override {
    if (!headerSent_) {
      if (Status header = co_await writeHeader(http::status::ok); !header) co_return header;
    }
    if (headOnly_ || failure_) co_return outcome();
    ErrorCode ec;
    co_await writeAll(wire_, pieces, ec);  // one sendmsg, more only if the kernel takes part of it
    if (ec) failure_ = failureOf(ec);
    co_return outcome();
  }

  std::optional<HandOver> handOver() override {
    if (!headerSent_ || headOnly_ || failure_ || wire_.tls != nullptr) return std::nullopt;
    FileDescriptor duplicate(::fcntl(wire_.socket.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate.valid()) return std::nullopt;  // out of descriptors: it is served here
    watchDeparture(nullptr);
    return HandOver{std::move(duplicate), wire_.tracked.server().deadlines.stalledWrite, writeContext_};
  }

  // Only once the head is out and nothing has failed: everything else is write()'s to decide.
  std::optional<Immediate> writeNow(std::span<const ConstBuffer> pieces) override {
    if (!headerSent_ || headOnly_ || failure_) return std::nullopt;
    if (wire_.tls != nullptr) return sealAndSendNow(pieces);
    ErrorCode ec;
    const std::size_t sent = wire_.socket.write_some(pieces, ec);  // the socket is non-blocking
    if (ec == asio::error::would_block) return Immediate{};
    if (ec) failure_ = failureOf(ec);
    return Immediate{sent, outcome()};
  }

 private:
  // With TLS every piece goes into records at once, and the records into the socket as far as
  // it takes them; those it does not take yet wait here for the next write().
  Immediate sealAndSendNow(std::span<const ConstBuffer> pieces) {
    if (Status sealed = wire_.tls->seal(pieces); !sealed) {
      failure_ = failureOf(sealFailure());
      return Immediate{0, outcome()};
    }
    ErrorCode ec;
    const std::size_t sent = wire_.socket.write_some(asio::buffer(wire_.tls->unsent()), ec);
    if (ec && ec != asio::error::would_block) {
      failure_ = failureOf(ec);
      return Immediate{0, outcome()};
    }
    wire_.tls->sent(ec ? 0 : sent);
    return Immediate{sizeOf(pieces), outcome(), wire_.tls->unsent().size() > 0};
  }

  Status outcome() const { return failure_ ? Status(*failure_) : Status::success(); }

  // The errno stays at the root, so is(EPIPE) still answers "did the viewer leave?". A connection
  // whose write made no progress for too long was shut down by the server: that is the cause.
  Error failureOf(const ErrorCode& ec) const {
    if (wire_.tracked.revoked()) return Error::withErrno(writeContext_ + "access taken back", EACCES);
    if (wire_.tracked.expired())
      return Error::withErrno(
          writeContext_ + "no progress for " + inWords(wire_.tracked.server().deadlines.stalledWrite), ETIMEDOUT);
    Error cause = errorFrom(ec);
    if (cause.errnum() == 0) return cause;
    return Error::withErrno(writeContext_ + cause.text(), cause.errnum());
  }

  Wire& wire_;
  const bool headOnly_;
  const std::string writeContext_;
  http::response<http::empty_body> header_;
  bool headerSent_ = false;
  std::optional<Error> failure_;  // every write after a failed one fails the same way
  std::shared_ptr<DepartureWatch> departure_;
};

asio::awaitable<void> runHandler(const Handler& handler, Wire& wire, const Request& request) {
  ConnectionResponse response(wire, request.method() == http::verb::head);
  for (const auto& [name, value] : wire.tracked.server().sharedFields) response.setHeader(name, value);
  if (wire.tracked.server().gate) wire.tracked.serving(&request);
  co_await handler(response, request);
  wire.tracked.serving(nullptr);
  response.watchDeparture(nullptr);
  (void)co_await response.writeHeader(http::status::ok);  // a handler that wrote nothing still answers
  co_await lingeringClose(wire);
}

// Answers a request that cannot be parsed, unless the client simply went away or kept us
// waiting too long.
asio::awaitable<void> refuse(Wire& wire, const ErrorCode& failure) {
  if (wire.tracked.expired() || !isParseError(failure)) co_return;
  auto answer = badRequestResponse();
  if (isHeadTooLong(failure)) {
    wire.tracked.server().headCap.tell([&wire] {
      return "http: a request head over " + std::to_string(limits::kRequestHeadLimit / 1024) + " KiB from " +
             peerOf(wire.socket.native_handle()) + " refused";
    });
    answer = headTooLongResponse();
  }
  if (!co_await writeAnswer(wire, answer, false)) co_await lingeringClose(wire);
}

// Parses as much of the request's body as has already arrived with its head; false, with the
// failure in `ec`, when that part is malformed.
bool bodyAlreadyRead(RequestParser& parser, RequestBuffer& buffer, ErrorCode& ec) {
  parser.eager(true);
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return false;
    if (used == 0) break;
  }
  ec = {};
  return true;
}

// Answers a request with an answer of the server's own; true when the connection stays open for
// the next request.
asio::awaitable<bool> answerOwn(Wire& wire, RequestParser& parser, RequestBuffer& buffer, const Request& request,
                                Answer answer) {
  ErrorCode ec;
  if (!bodyAlreadyRead(parser, buffer, ec)) {
    co_await refuse(wire, ec);
    co_return false;
  }
  // The rest of a body meant for nobody is not waited for: the answer goes at once and the
  // connection closes, so that a client that waits for "100 Continue" learns straight away that
  // nothing is here, and one that sends anyway is cut off after the lingering close's bound.
  if (!parser.is_done()) answer.keep_alive(false);
  for (const auto& [name, value] : wire.tracked.server().sharedFields) answer.set(name, value);
  if (co_await writeAnswer(wire, answer, request.method() == http::verb::head)) co_return false;
  if (answer.keep_alive()) co_return true;
  co_await lingeringClose(wire);
  co_return false;
}

// A browser's question whether a script of another origin may send its request.
bool isPreflight(const Request& request) {
  return request.method() == http::verb::options && request.find("Access-Control-Request-Method") != request.end();
}

Answer preflightResponse(const Request& request) {
  Answer response(http::status::no_content, 11);
  response.set("Access-Control-Allow-Methods", "GET, HEAD");
  response.set("Access-Control-Allow-Headers", "Authorization");
  response.set("Access-Control-Max-Age", "600");
  response.keep_alive(request.keep_alive());
  return response;
}

// The peer's address, an IPv4 client of the dual-stack socket as IPv4.
asio::ip::address clientAddress(const tcp::socket& socket) {
  ErrorCode ec;
  asio::ip::address address = socket.remote_endpoint(ec).address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// Serves one request, whose head must arrive by the connection's deadline; true when the
// connection stays open for the next one.
asio::awaitable<bool> serveRequest(const ServerState& state, Wire& wire, RequestBuffer& buffer) {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(limits::kRequestHeadLimit));
  // Discarded as it arrives (DiscardBody), so any length is harmless.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ErrorCode ec;
  co_await readHead(wire, buffer, parser, ec);
  wire.tracked.noDeadline();
  if (ec) {
    co_await refuse(wire, ec);
    co_return false;
  }
  const Request request(parser.get().base());
  if (!state.sharedFields.empty() && isPreflight(request))
    co_return co_await answerOwn(wire, parser, buffer, request, preflightResponse(request));
  if (state.gate) {
    std::optional<Answer> refusal = co_await state.gate->check(request, clientAddress(wire.socket));
    if (refusal) co_return co_await answerOwn(wire, parser, buffer, request, std::move(*refusal));
  }
  if (const Handler* handler = findRoute(state, request)) {
    co_await runHandler(*handler, wire, request);
    co_return false;
  }
  co_return co_await answerOwn(wire, parser, buffer, request, notFoundResponse(request));
}

// Waits, at most the idle timeout, for the first byte of the next request on a kept connection;
// false when it does not come.
asio::awaitable<bool> nextRequestBegins(Wire& wire) {
  if (wire.tls != nullptr && wire.tls->buffered()) co_return true;  // arrived with the request before
  ErrorCode ec;
  wire.tracked.expireAfter(wire.tracked.server().deadlines.idle);
  co_await wire.socket.async_wait(tcp::socket::wait_read, withError(ec));
  wire.tracked.noDeadline();
  co_return !ec && !wire.tracked.expired();
}

// Serves the requests of one connection one after another, until one of them ends it. The first
// request's head is due by the deadline the connection started with; each later one's from the
// moment it begins.
asio::awaitable<void> serveRequests(const ServerState& state, Wire& wire) {
  RequestBuffer buffer(limits::kRequestHeadLimit);  // a pipelined next request survives between requests
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0 && !co_await nextRequestBegins(wire)) co_return;
      wire.tracked.expireAfter(state.deadlines.requestHead);
    }
    if (!co_await serveRequest(state, wire, buffer)) co_return;
  }
}

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kHandshakeRecord = 0x16;

// Whether the client begins with a TLS handshake. One that sends a plain HTTP request instead
// (an http:// URL for an https:// server) is told so in clear; anything else is closed.
asio::awaitable<bool> beginsHandshake(Wire& plain) {
  unsigned char first = 0;
  ssize_t got = ::recv(plain.socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  // The wait for the first bytes may end before they are there (the reactor reported the
  // descriptor readable for an event of another that closed in the same round): wait again,
  // within the connection's deadline.
  while (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    ErrorCode ec;
    co_await plain.socket.async_wait(tcp::socket::wait_read, withError(ec));
    if (ec || plain.tracked.gone()) co_return false;
    got = ::recv(plain.socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  }
  if (got == 1 && first == kHandshakeRecord) co_return true;
  if (got == 1 && std::isupper(first) != 0) {  // a method: GET, HEAD, ...
    if (!co_await writeAnswer(plain, plainRequestResponse(), false)) co_await lingeringClose(plain);
  }
  co_return false;
}

// The record header and the handshake header that begin a ClientHello.
constexpr std::size_t kHelloHeads = 5 + 4;
constexpr unsigned char kClientHello = 0x01;

// Whether the first bytes of a connection, `heads` of them, begin a ClientHello that fits the
// bound of a request head. The library reserves room for the whole message as soon as it reads
// the size its header announces: 9 bytes that announce 16 MB must not make us hold 16 MB.
bool helloFits(const unsigned char* heads) {
  const std::size_t announced = (std::size_t{heads[6]} << 16) | (std::size_t{heads[7]} << 8) | heads[8];
  return heads[0] == kHandshakeRecord && heads[5] == kClientHello && announced <= limits::kRequestHeadLimit;
}

// Carries the TLS handshake through, within the deadline of the request head that follows it,
// and refuses a ClientHello larger than a request head may be.
asio::awaitable<bool> handshake(Wire& wire) {
  const Clock::time_point due = wire.tracked.deadline();
  std::array<char, 4096> records;
  std::string heads;  // the first bytes, until the hello's size is known
  for (bool sized = false;;) {
    const tls::Session::Step step = wire.tls->handshake();
    ErrorCode ec;
    if (wire.tls->unsent().size() > 0) {  // our flight, or the alert of a failure
      co_await sendRecords(wire, ec);
      wire.tracked.expireAt(due);
    }
    if (step != tls::Session::Step::NeedsMore || ec) co_return step == tls::Session::Step::Done && !ec;
    const std::size_t arrived = co_await wire.socket.async_read_some(asio::buffer(records), withError(ec));
    if (ec == asio::error::eof) {
      wire.tls->receivedEnd();
      continue;
    }
    if (ec) co_return false;
    if (sized) {
      wire.tls->received(records.data(), arrived);
      continue;
    }
    heads.append(records.data(), arrived);
    if (heads.size() < kHelloHeads) continue;
    if (!helloFits(reinterpret_cast<const unsigned char*>(heads.data()))) co_return false;
    sized = true;
    wire.tls->received(heads.data(), heads.size());
  }
}

// With TLS, the handshake; false when the connection cannot go on to its requests.
asio::awaitable<bool> secure(const ServerState& state, Wire& wire, std::unique_ptr<tls::Session>& session) {
  if (!co_await beginsHandshake(wire)) co_return false;
  Result<std::unique_ptr<tls::Session>> started = tls::Session::start(*state.tls);
  if (!started) {
    logQuietly("http: ", started.error().text());
    co_return false;
  }
  session = std::move(started).value();
  wire.tls = session.get();
  co_return co_await handshake(wire);
}

// The coroutine of one connection, from its first bytes on. No exception may leave it: the loop
// runs everything else.
asio::awaitable<void> runConnection(std::shared_ptr<ServerState> state, tcp::socket socket) {
  TrackedConnection tracked(*state, socket, state->deadlines.requestHead);
  try {
    Wire wire{socket, tracked};
    std::unique_ptr<tls::Session> session;
    if (state->tls && !co_await secure(*state, wire, session)) co_return;
    co_await serveRequests(*state, wire);
  } catch (const std::exception& e) {
    logQuietly("http: connection ended: ", e.what());
  } catch (...) {
    logQuietly("http: connection ended by an unknown exception", "");
  }
}

// A connection whose client has sent nothing yet: its socket and one wait for readability, but
// no coroutine, buffer or parser, so a crowd of connections that send nothing costs little more
// than their sockets. Its first bytes start the connection's coroutine; if they do not come
// within the idle timeout, or a newer connection needs its place at the limit, it is closed.
struct NewConnection {
  NewConnection(ServerState& state, tcp::socket accepted)
      : socket(std::move(accepted)), tracked(state, socket, state.deadlines.idle) {
    tracked.listIdle();
  }
  tcp::socket socket;
  TrackedConnection tracked;
};

void startCoroutine(const std::shared_ptr<ServerState>& state, tcp::socket socket) {
  try {
    asio::co_spawn(state->executor, runConnection(state, std::move(socket)), asio::detached);
  } catch (const std::exception& e) {  // out of memory: this connection closes, the others go on
    logQuietly("http: cannot serve a connection: ", e.what());
  }
}

// Asio keeps a record for every descriptor its reactor has seen, and keeps it for reuse once the
// descriptor closes; the pool of records grows while connections arrive. Grown one by one during
// a crowd of connections, those records would lie between the connections' own allocations and
// keep every page of the heap they touch after the crowd has gone: the memory a crowd made us
// take would never go back. So the pool grows ahead of need, a batch at a time, from duplicates
// of one descriptor that are registered and closed at once: the records of a batch lie together.
// A batch costs four system calls a record, so batches are small, and each runs after the
// connection that called for it has been taken on.
constexpr std::size_t kRecordBatch = 64;

void reserveDescriptorRecords(ServerState& state) {
  if (state.open < state.recordsReserved || state.recordsReserved >= state.maxConnections) return;
  const int model = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (model < 0) return;
  {
    std::vector<asio::posix::stream_descriptor> held;
    held.reserve(kRecordBatch);
    for (std::size_t k = 0; k < kRecordBatch; ++k) {
      const int duplicate = ::fcntl(model, F_DUPFD_CLOEXEC, 0);
      if (duplicate < 0) break;  // out of descriptors: the pool grows as connections come
      ErrorCode ec;
      held.emplace_back(state.executor).assign(duplicate, ec);
      if (ec) {
        ::close(duplicate);
        break;
      }
    }
    state.recordsReserved += held.size();
  }
  ::close(model);
}

// At the connection limit, the oldest connection that has sent nothing makes room for a new one;
// false when there is none, and the new one must go.
bool makeRoom(ServerState& state) {
  if (state.open - state.dropping < state.maxConnections) return true;
  state.connectionCap.tell([&state] {
    return "http: connection limit of " + std::to_string(state.maxConnections) +
           " reached: closing idle or new connections";
  });
  if (state.idle.empty()) return false;
  ConnectionWatch& oldest = *state.idle.front();
  state.idle.pop_front();
  oldest.idleEntry.reset();
  oldest.dropped = true;
  ++state.dropping;
  // Its descriptor goes now; its wait ends with the close and frees the rest on the loop.
  ErrorCode ec;
  oldest.socket->close(ec);
  return true;
}

// A connection that cannot be taken on (out of memory) costs only that connection, which closes
// at once.
Status startConnection(const std::shared_ptr<ServerState>& state, tcp::socket socket) noexcept {
  try {
    if (!makeRoom(*state)) return {};  // closed unread as `socket` goes
    if (state->open >= state->recordsReserved && !state->reserving) {
      state->reserving = true;
      asio::post(state->executor, [state] {
        state->reserving = false;
        reserveDescriptorRecords(*state);
      });
    }
    ErrorCode ec;
    socket.set_option(tcp::no_delay(true), ec);  // a frame must not wait for the ACK of the bytes before it
    socket.non_blocking(true, ec);  // a write tried at once must never block the loop
    // Its memory, and that of its wait, comes from the arena: crowds of them come and go.
    const ChunkAllocator<NewConnection> fromArena(state->arena);
    auto connection = std::allocate_shared<NewConnection>(fromArena, *state, std::move(socket));
    connection->socket.async_wait(tcp::socket::wait_read,
                                  asio::bind_allocator(fromArena, [state, connection](const ErrorCode& failed) {
                                    if (!failed && !connection->tracked.gone())
                                      startCoroutine(state, std::move(connection->socket));
                                  }));
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("cannot start a connection: ") + e.what());
  }
}

// Ends the responses whose requests the gate no longer lets in: a viewer whose account or key was
// taken out stops watching within about a second, not when it next reconnects.
void endRevoked(ServerState& state) {
  if (!state.gate || !state.gate->accessTakenBack()) return;
  for (ConnectionWatch& watch : state.connections) {
    if (watch.served == nullptr || watch.expired || watch.dropped || state.gate->stillAdmits(*watch.served)) continue;
    logQuietly("access: ", peerOf(watch.socket->native_handle()), ": its access was taken back; its response ends");
    watch.revoked = true;
    expire(watch);
  }
}

// Closes every connection whose deadline has passed, and gives the heap's free memory back once
// enough connections have closed since the last time.
void sweep(ServerState& state) {
  const Clock::time_point now = Clock::now();
  for (ConnectionWatch& watch : state.connections) {
    if (watch.expired || watch.dropped) continue;
    // A write that waits: the peer taking some of the bytes it holds is progress, and the
    // stall is counted from the last sweep that saw any, not from when the write began.
    if (watch.unacknowledged) {
      const std::optional<int> left = unacknowledgedBytes(*watch.socket);
      if (left && *left < *watch.unacknowledged) {  // a slow peer, not a stalled one
        watch.unacknowledged = left;
        watch.deadline = now + state.deadlines.stalledWrite;
        continue;
      }
    }
    if (watch.deadline <= now) expire(watch);
  }
  endRevoked(state);
  // After a crowd, or once connections have stopped closing: what the last few held goes back
  // too, not only every 64th close's.
  const bool closingStopped = state.closedSinceTrim > 0 && state.closedSinceTrim == state.closedSinceTrimAtLastSweep;
  state.closedSinceTrimAtLastSweep = state.closedSinceTrim;
  if (state.closedSinceTrim >= kTrimAfterClosed || closingStopped) {
    state.closedSinceTrim = 0;
    state.closedSinceTrimAtLastSweep = 0;
    ::malloc_trim(0);
  }
}

void scheduleSweep(const std::shared_ptr<ServerState>& state) {
  state->sweeper.expires_after(kSweepInterval);
  state->sweeper.async_wait([state](const ErrorCode& ec) {
    if (ec || state->stopping) return;
    sweep(*state);
    scheduleSweep(state);
  });
}

// Waits out a shortage of descriptors or memory: accept() would fail again at once on a listen
// queue that stays readable. Starts at 5 ms, doubles up to 1 s, and logs once per streak so a
// long shortage cannot flood the log. The loop serves everyone else meanwhile.
class ShortagePacer {
 public:
  explicit ShortagePacer(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::awaitable<void> wait(std::string_view reason) {
    if (!waiting_) logQuietly("http: accept error: ", reason, "; retrying");
    waiting_ = true;
    timer_.expires_after(delay_);
    ErrorCode ec;
    co_await timer_.async_wait(withError(ec));
    delay_ = std::min(delay_ * 2, kLongest);
  }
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

enum class AcceptOutcome { Retry, RetryAfterPause, Fail };

AcceptOutcome classifyAcceptError(int errnum) {
  switch (errnum) {
    // Out of descriptors or kernel memory: it passes once connections end.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::RetryAfterPause;
    // The client gave up before we took the connection, or a signal interrupted us. accept(2)
    // also hands on errors pending on the new connection (EPROTO, ENETDOWN, ...) and asks
    // callers to retry those like EAGAIN; EPERM comes from firewall rules.
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case EPERM:
    case ETIMEDOUT:
      return AcceptOutcome::Retry;
    default:
      return AcceptOutcome::Fail;
  }
}

// Opens `acceptor` listening on `endpoint`, or says why it cannot.
Status openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  ErrorCode ec;
  if (acceptor.is_open()) acceptor.close(ec);
  if (acceptor.open(endpoint.protocol(), ec); ec) return errorFrom(ec).wrap("socket: %w");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);  // restart while old connections linger
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);  // IPv4 too
  const char* failedCall = nullptr;
  if (acceptor.bind(endpoint, ec); ec)
    failedCall = "bind: %w";
  else if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec)
    failedCall = "listen: %w";
  if (failedCall == nullptr) return Status::success();
  Error failure = errorFrom(ec).wrap(failedCall);
  acceptor.close(ec);
  return failure;
}

}  // namespace

std::size_t sizeOf(std::span<const ConstBuffer> pieces) {
  std::size_t total = 0;
  for (const ConstBuffer& piece : pieces) total += piece.size();
  return total;
}

std::span<ConstBuffer> withoutSent(std::span<ConstBuffer> pieces, std::size_t sent) {
  std::size_t first = 0;
  for (; first < pieces.size() && sent >= pieces[first].size(); ++first) sent -= pieces[first].size();
  if (first < pieces.size()) pieces[first] += sent;
  return pieces.subspan(first);
}

std::optional<std::string_view> requestPath(std::string_view target) {
  if (target.starts_with('/')) return target.substr(0, target.find('?'));
  // Absolute form (RFC 9112 section 3.2.2): scheme "://" authority, then the path, if any.
  auto schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  auto isSchemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  std::string_view scheme = target.substr(0, schemeEnd);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), isSchemeChar))
    return std::nullopt;
  std::string_view rest = target.substr(schemeEnd + 3);
  auto pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos || rest[pathStart] == '?') return "/";  // RFC 9110 4.2.3
  std::string_view path = rest.substr(pathStart);
  return path.substr(0, path.find('?'));
}

http::response<http::string_body> notFoundResponse(const Request& request) {
  http::response<http::string_body> response(http::status::not_found, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  // Without it a browser may sniff the text as HTML.
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found\n";
  response.prepare_payload();
  response.keep_alive(request.keep_alive());
  return response;
}

http::response<http::string_body> badRequestResponse() {
  http::response<http::string_body> response(http::status::bad_request, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "400 Bad Request\n";
  response.prepare_payload();
  response.keep_alive(false);  // the parser cannot tell where the next request would start
  return response;
}

http::response<http::string_body> plainRequestResponse() {
  http::response<http::string_body> response(http::status::bad_request, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "400 Bad Request: this port speaks HTTPS\n";
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

http::response<http::string_body> headTooLongResponse() {
  http::response<http::string_body> response(http::status::request_header_fields_too_large, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "431 Request Header Fields Too Large\n";
  response.prepare_payload();
  response.keep_alive(false);
  return response;
}

HttpServer::HttpServer(asio::any_io_executor executor)
    : shared_(std::make_shared<ServerState>(std::move(executor))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::setDeadlines(const PeerDeadlines& deadlines) { shared_->deadlines = deadlines; }

void HttpServer::guard(std::shared_ptr<AccessGate> gate) { shared_->gate = std::move(gate); }

void HttpServer::serveTls(std::shared_ptr<const tls::Context> context) { shared_->tls = std::move(context); }

void HttpServer::allowOrigin(std::string origin, bool withCredentials) {
  shared_->sharedFields.emplace_back("Access-Control-Allow-Origin", std::move(origin));
  if (withCredentials) shared_->sharedFields.emplace_back("Access-Control-Allow-Credentials", "true");
}

void HttpServer::limitConnections(std::size_t most) { shared_->maxConnections = std::max<std::size_t>(most, 1); }

void HttpServer::handle(std::string path, Handler handler) { shared_->routes[std::move(path)] = std::move(handler); }

const Handler* HttpServer::route(const Request& request) const { return findRoute(*shared_, request); }

Result<std::uint16_t> HttpServer::listen(std::string_view address) {
  const std::string layout = "listen tcp " + std::string(address) + ": %w";
  Result<std::vector<tcp::endpoint>> endpoints = resolveListenAddress(address);
  if (!endpoints) return endpoints.error().wrap(layout);
  std::list<tcp::acceptor> acceptors;
  std::uint16_t picked = 0;  // port 0: the kernel picks one for the first address, the others share it
  for (tcp::endpoint endpoint : endpoints.value()) {
    if (endpoint.port() == 0) endpoint.port(picked);
    if (Status opened = openListener(acceptors.emplace_back(shared_->executor), endpoint); !opened)
      return opened.error().wrap(layout);
    ErrorCode ec;
    if (picked == 0) picked = acceptors.back().local_endpoint(ec).port();
  }
  shared_->acceptors = std::move(acceptors);
  shared_->address = address;
  ErrorCode ec;
  return shared_->acceptors.front().local_endpoint(ec).port();
}

namespace {

// Accepts connections on one listening socket until it fails or the server stops.
asio::awaitable<Status> acceptConnections(std::shared_ptr<ServerState> state, tcp::acceptor& acceptor) {
  ShortagePacer pacer(state->executor);
  for (;;) {
    std::optional<std::string> shortage;
    try {
      ErrorCode ec;
      tcp::socket socket = co_await acceptor.async_accept(withError(ec));
      if (!ec) {
        if (Status started = startConnection(state, std::move(socket)); !started)
          shortage = started.error().text();
        else
          pacer.reset();
      } else if (state->listenerFailure) {
        co_return *state->listenerFailure;
      } else if (state->stopping) {
        co_return Error("http: Server closed");
      } else {
        switch (classifyAcceptError(ec.value())) {
          case AcceptOutcome::Fail:
            co_return errorFrom(ec).wrap("accept tcp " + state->address + ": %w");
          case AcceptOutcome::RetryAfterPause:
            shortage = errorFrom(ec).text();
            break;
          case AcceptOutcome::Retry:
            break;
        }
      }
    } catch (const std::exception& e) {  // out of memory: as much a shortage as the others
      shortage = e.what();
    }
    if (shortage) co_await pacer.wait(*shortage);
  }
}

}  // namespace

asio::awaitable<Status> HttpServer::serve() {
  const std::shared_ptr<ServerState> state = shared_;  // the coroutine may outlive the server object
  if (state->acceptors.empty()) co_return Error("http: not listening");
  scheduleSweep(state);
  // Every further listener runs beside the first; should one fail, the first ends with its error.
  for (auto further = std::next(state->acceptors.begin()); further != state->acceptors.end(); ++further) {
    asio::co_spawn(state->executor, acceptConnections(state, *further),
                   [state](const std::exception_ptr&, const Status& ended) {
                     if (ended || state->listenerFailure) return;
                     state->listenerFailure = ended.error();
                     ErrorCode ec;
                     state->acceptors.front().close(ec);
                   });
  }
  co_return co_await acceptConnections(state, state->acceptors.front());
}

void HttpServer::stop() {
  // Runs on the loop, which alone touches the acceptor and the connections. Shutting a socket
  // down wakes whatever its coroutine waits for, reading or writing.
  asio::post(shared_->executor, [state = shared_] {
    state->stopping = true;
    ErrorCode ec;
    for (tcp::acceptor& acceptor : state->acceptors) acceptor.close(ec);
    state->sweeper.cancel();
    for (ConnectionWatch& watch : state->connections) watch.socket->shutdown(tcp::socket::shutdown_both, ec);
  });
}

std::size_t HttpServer::activeConnections() const { return shared_->open.load(); }

}  // namespace camstream
