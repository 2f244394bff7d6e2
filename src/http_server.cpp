// The HTTP/1.1 listener. It accepts TCP connections, serves each on a thread of its own, parses
// requests with Boost.Beast, sends a request to the handler registered for its exact path or
// answers 404 itself, and keeps a connection open between 404s. Nothing a client sends can end the
// process: every failure stays on its own connection.
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "log.hpp"

namespace camstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Shared with the connection threads. It holds no descriptor that a thread could keep open past
// the server: the listening socket belongs to HttpServer, each connection to its thread.
struct detail::ServerState {
  std::map<std::string, Handler, std::less<>> routes;
  std::string address;  // as given to listen(), for error texts
  std::atomic<int> listenFd{-1};

  // Open connections by descriptor, so stop() can shut them down. A descriptor leaves the set
  // under the mutex before it is closed, so stop() never touches a recycled number.
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::set<int> connections;
  bool stopping = false;
};

using detail::ServerState;

namespace {

// Request headers beyond this are refused with 400. Browsers send every cookie of the host, and
// "localhost" cookies of other services pile up on developer machines, so allow more than Beast's
// 8 KiB default.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How much a closing connection reads from a client that still sends; see lingeringClose().
constexpr std::size_t kLingerDrainLimit = 256 * 1024;

beast::error_code lastErrno() { return {errno, boost::system::system_category()}; }

// A connected socket as Beast's synchronous stream: recv(2) and one sendmsg(2) with an iovec per
// write, straight on the descriptor, so no user-space buffer holds back any byte. MSG_NOSIGNAL: a
// viewer that left must give EPIPE, not a SIGPIPE that ends the process.
class SocketStream {
 public:
  static constexpr std::size_t kMaxPieces = 16;  // iovecs per sendmsg; far below IOV_MAX

  explicit SocketStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      ssize_t got;
      do got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      while (got < 0 && errno == EINTR);
      if (got < 0) ec = lastErrno();
      if (got == 0) ec = asio::error::eof;  // what Beast's parser takes for the client's close
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    return 0;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    std::array<iovec, kMaxPieces> pieces{};
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      asio::const_buffer buffer = *it;
      if (buffer.size() != 0) pieces[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    ssize_t sent;
    do sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    ec = sent < 0 ? lastErrno() : beast::error_code();
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }

  // Every byte of `pieces`, gathered: one sendmsg for all of them unless the kernel takes only part,
  // then the rest. Not asio::write: its transfer_all hands write_some at most 64 KiB at a time, which
  // would cut every frame into several sendmsg calls and, with TCP_NODELAY, into separate pushes.
  void writeAll(std::span<const ConstBuffer> pieces, beast::error_code& ec) {
    ec = {};
    std::array<ConstBuffer, kMaxPieces> left{};
    for (std::size_t batch = 0; batch < pieces.size() && !ec; batch += left.size()) {
      const std::size_t count = std::min(left.size(), pieces.size() - batch);
      std::copy_n(pieces.begin() + static_cast<std::ptrdiff_t>(batch), count, left.begin());
      for (std::size_t first = 0; first < count && !ec;) {
        std::size_t sent = write_some(std::span<const ConstBuffer>(left.data() + first, count - first), ec);
        for (; first < count && sent >= left[first].size(); ++first) sent -= left[first].size();
        if (first < count) left[first] += sent;
      }
    }
  }

  // Beast's stream concepts ask for the throwing forms too; nothing here calls them.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t got = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return got;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t sent = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return sent;
  }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// A request body read only to reach the next request on the connection: nothing is kept.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*header*/, value_type& /*body*/) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

Error errorFrom(const beast::error_code& ec) {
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

// "write tcp 127.0.0.1:9090->127.0.0.1:40412: " for the errors of one connection.
std::string writeContext(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localSize = sizeof local, remoteSize = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0)
    return "write tcp: ";
  return "write tcp " + describe(local) + "->" + describe(remote) + ": ";
}

bool isParseError(const beast::error_code& ec) {
  // A client that hangs up, before or in the middle of a request, is gone rather than wrong.
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

const Handler* findRoute(const ServerState& state, const Request& request) {
  const auto target = request.target();
  std::optional<std::string_view> path = requestPath(std::string_view(target.data(), target.size()));
  if (!path) return nullptr;
  auto found = state.routes.find(*path);
  return found == state.routes.end() ? nullptr : &found->second;
}

// Ends the connection so that the client reads the whole response. close() with unread request
// bytes in the receive queue makes Linux send a RST, which can discard our response before the
// client read it (RFC 9112 section 9.6), so send FIN first and read what the client still sends
// until it closes too.
void lingeringClose(SocketStream& socket) {
  if (::shutdown(socket.fd(), SHUT_WR) != 0) return;
  char sink[4096];
  beast::error_code ec;
  for (std::size_t drained = 0; drained < kLingerDrainLimit && !ec;)
    drained += socket.read_some(asio::buffer(sink), ec);
}

template <class Body>
void answerAndClose(SocketStream& socket, http::response<Body>& response) {
  beast::error_code ec;
  http::write(socket, response, ec);
  if (!ec) lingeringClose(socket);
}

// The response of one handler, written straight to the socket.
class ConnectionResponse final : public ResponseWriter {
 public:
  // The addresses are read now: once the peer has reset the connection they are gone.
  ConnectionResponse(SocketStream& socket, bool headOnly)
      : socket_(socket), headOnly_(headOnly), writeContext_(writeContext(socket.fd())) {}

  void setHeader(std::string_view name, std::string_view value) override {
    if (!headerSent_)
      header_.set(beast::string_view(name.data(), name.size()),
                  beast::string_view(value.data(), value.size()));
  }

  Status writeHeader(http::status status) override {
    if (headerSent_) return outcome();
    headerSent_ = true;
    header_.version(11);
    header_.result(status);
    header_.keep_alive(false);  // the body runs until the connection ends
    beast::error_code ec;
    http::write(socket_, header_, ec);
    if (ec) failure_ = failureOf(ec);
    return outcome();
  }

  Status write(std::span<const ConstBuffer> pieces) override {
    if (Status header = writeHeader(http::status::ok); !header) return header;
    if (headOnly_ || failure_) return outcome();
    beast::error_code ec;
    socket_.writeAll(pieces, ec);  // one sendmsg, more only if the kernel takes part of it
    if (ec) failure_ = failureOf(ec);
    return outcome();
  }

 private:
  Status outcome() const { return failure_ ? Status(*failure_) : Status::success(); }

  // The errno stays at the root, so is(EPIPE) still answers "did the viewer leave?".
  Error failureOf(const beast::error_code& ec) const {
    Error cause = errorFrom(ec);
    if (cause.errnum() == 0) return cause;
    return Error::withErrno(writeContext_ + cause.text(), cause.errnum());
  }

  SocketStream& socket_;
  const bool headOnly_;
  const std::string writeContext_;
  http::response<http::empty_body> header_;
  bool headerSent_ = false;
  std::optional<Error> failure_;  // every write after a failed one fails the same way
};

void runHandler(const Handler& handler, SocketStream& socket, const Request& request) {
  ConnectionResponse response(socket, request.method() == http::verb::head);
  handler(response, request);
  (void)response.writeHeader(http::status::ok);  // a handler that wrote nothing still answers
  lingeringClose(socket);
}

// Answers a request that cannot be parsed, unless the client simply went away.
void refuse(SocketStream& socket, const beast::error_code& ec) {
  if (!isParseError(ec)) return;
  auto answer = badRequestResponse();
  answerAndClose(socket, answer);
}

// Serves the requests of one connection one after another, until one of them ends it.
void serveRequests(const ServerState& state, SocketStream& socket) {
  int on = 1;  // a frame must not wait for the ACK of the bytes before it (Nagle)
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  beast::flat_buffer buffer;  // bytes of a pipelined next request survive between requests
  for (;;) {
    http::request_parser<DiscardBody> parser;
    parser.header_limit(kHeaderLimit);
    // Discarded as it arrives, so any length is harmless. Not boost::none: Beast 1.74 compares the
    // Content-Length against the empty optional and refuses every body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) return refuse(socket, ec);
    const Request request(parser.get().base());
    if (const Handler* handler = findRoute(state, request)) return runHandler(*handler, socket, request);
    if (!parser.is_done()) http::read(socket, buffer, parser, ec);
    if (ec) return refuse(socket, ec);
    auto answer = notFoundResponse(request);
    http::write(socket, answer, ec);
    if (ec) return;
    if (!answer.keep_alive()) return lingeringClose(socket);
  }
}

// A connection's descriptor, known to stop() for as long as it is open.
class TrackedConnection {
 public:
  TrackedConnection(std::shared_ptr<ServerState> state, int fd) : state_(std::move(state)), socket_(fd) {
    std::lock_guard lock(state_->mutex);
    state_->connections.insert(fd);
    if (state_->stopping) ::shutdown(fd, SHUT_RDWR);
  }
  ~TrackedConnection() {
    std::lock_guard lock(state_->mutex);
    state_->connections.erase(socket_.fd());
    ::close(socket_.fd());
    state_->idle.notify_all();
  }
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  const ServerState& state() const { return *state_; }
  SocketStream& socket() { return socket_; }

 private:
  std::shared_ptr<ServerState> state_;
  SocketStream socket_;
};

void logQuietly(std::string_view prefix, std::string_view detail, std::string_view suffix = {}) noexcept {
  try {
    log::line(std::string(prefix).append(detail).append(suffix));
  } catch (...) {  // out of memory while logging: nothing better to do
  }
}

// The body of a connection thread: no exception may leave a thread (std::terminate).
void runConnection(TrackedConnection& connection) noexcept {
  try {
    serveRequests(connection.state(), connection.socket());
  } catch (const std::exception& e) {
    logQuietly("http: connection ended: ", e.what());
  } catch (...) {
    logQuietly("http: connection ended by an unknown exception", "");
  }
}

// One thread per connection. A thread that cannot be started (out of memory, thread limit)
// costs only that connection, which closes at once.
Status startConnection(const std::shared_ptr<ServerState>& state, int fd) noexcept {
  try {
    auto connection = std::make_unique<TrackedConnection>(state, fd);
    TrackedConnection* handedOver = connection.get();
    std::thread([handedOver] {
      std::unique_ptr<TrackedConnection> owned(handedOver);
      runConnection(*owned);
    }).detach();
    (void)connection.release();
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("cannot start a connection thread: ") + e.what());
  }
}

// Waits out a shortage of descriptors, memory or threads: accept() would fail again at once on a
// listen queue that stays readable. Starts at 5 ms, doubles up to 1 s, and logs once per streak
// so a long shortage cannot flood the log.
class ShortagePacer {
 public:
  void wait(std::string_view reason) noexcept {
    if (!waiting_) logQuietly("http: accept error: ", reason, "; retrying");
    waiting_ = true;
    std::this_thread::sleep_for(delay_);
    delay_ = std::min(delay_ * 2, kLongest);
  }
  void reset() noexcept {
    waiting_ = false;
    delay_ = kShortest;
  }

 private:
  static constexpr std::chrono::milliseconds kShortest{5};
  static constexpr std::chrono::milliseconds kLongest{1000};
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

// A socket address to bind: the wildcard for an empty host, else an IP literal.
struct BindAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

Result<BindAddress> parseListenAddress(std::string_view address, int wildcardFamily) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string host(address.substr(0, colon));
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned number = 0;
  auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || failure != std::errc() || end != port.data() + port.size() || number > 65535)
    return Error("invalid port \"" + std::string(port) + "\"");

  BindAddress bind;
  auto& v4 = reinterpret_cast<sockaddr_in&>(bind.storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(bind.storage);
  if (host.empty() ? wildcardFamily == AF_INET : ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;  // the wildcard stays INADDR_ANY, all zero
    v4.sin_port = htons(static_cast<std::uint16_t>(number));
    bind.size = sizeof v4;
    return bind;
  }
  if (host.empty() || ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;  // the wildcard stays in6addr_any, all zero
    v6.sin6_port = htons(static_cast<std::uint16_t>(number));
    bind.size = sizeof v6;
    return bind;
  }
  return Error("invalid IP address \"" + host + "\"");
}

// A listening socket on `address`, or why there is none.
Result<int> openListener(const BindAddress& address) {
  const int family = address.storage.ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(errno).wrap("socket: %w");
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // restart while old connections linger
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 too
  const char* failedCall = nullptr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0)
    failedCall = "bind: %w";
  else if (::listen(fd, SOMAXCONN) != 0)
    failedCall = "listen: %w";
  if (failedCall == nullptr) return fd;
  Error failure = Error::fromErrno(errno).wrap(failedCall);
  ::close(fd);
  return failure;
}

}  // namespace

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

HttpServer::HttpServer() : shared_(std::make_shared<ServerState>()) {}

HttpServer::~HttpServer() {
  stop(std::chrono::milliseconds(0));
  if (int fd = shared_->listenFd.exchange(-1); fd >= 0) ::close(fd);
}

void HttpServer::handle(std::string path, Handler handler) {
  shared_->routes[std::move(path)] = std::move(handler);
}

const Handler* HttpServer::route(const Request& request) const { return findRoute(*shared_, request); }

Result<std::uint16_t> HttpServer::listen(std::string_view address) {
  const std::string layout = "listen tcp " + std::string(address) + ": %w";
  Result<BindAddress> bind = parseListenAddress(address, AF_INET6);
  if (!bind) return bind.error().wrap(layout);
  Result<int> listener = openListener(bind.value());
  // Without a host, one IPv6 socket with IPV6_V6ONLY off takes IPv4 as well; a kernel without
  // IPv6 gets the IPv4 wildcard instead.
  if (!listener && listener.error().is(EAFNOSUPPORT) && address.starts_with(':')) {
    bind = parseListenAddress(address, AF_INET);
    if (bind) listener = openListener(bind.value());
  }
  if (!listener) return listener.error().wrap(layout);

  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listener.value(), reinterpret_cast<sockaddr*>(&bound), &size);
  shared_->address = address;
  if (int previous = shared_->listenFd.exchange(listener.value()); previous >= 0) ::close(previous);
  return bound.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
}

Status HttpServer::serve() {
  ShortagePacer pacer;
  for (;;) {
    try {
      int fd = ::accept4(shared_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (Status started = startConnection(shared_, fd); !started)
          pacer.wait(started.error().text());
        else
          pacer.reset();
        continue;
      }
      const int errnum = errno;
      if (std::lock_guard lock(shared_->mutex); shared_->stopping) return Error("http: Server closed");
      switch (classifyAcceptError(errnum)) {
        case AcceptOutcome::Fail:
          return Error::fromErrno(errnum).wrap("accept tcp " + shared_->address + ": %w");
        case AcceptOutcome::RetryAfterPause:
          pacer.wait(Error::fromErrno(errnum).text());
          break;
        case AcceptOutcome::Retry:
          break;
      }
    } catch (const std::exception& e) {  // out of memory: as much a shortage as the others
      pacer.wait(e.what());
    }
  }
}

Status HttpServer::listenAndServe(std::string_view address) {
  if (Result<std::uint16_t> port = listen(address); !port) return port.error();
  return serve();
}

bool HttpServer::stop(std::chrono::milliseconds patience) {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  // shutdown() wakes a thread blocked in accept() (EINVAL) or in recv/send on a connection,
  // where close() from another thread would leave it blocked.
  if (int fd = shared_->listenFd; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  for (int fd : shared_->connections) ::shutdown(fd, SHUT_RDWR);
  return shared_->idle.wait_for(lock, patience, [&] { return shared_->connections.empty(); });
}

std::size_t HttpServer::activeConnections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections.size();
}

}  // namespace camstream
