#include "http/connection_response.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "http/server_state.hpp"
#include "http/socket_address.hpp"
#include "http/tls_wire.hpp"
#include "status/service_counters.hpp"

namespace camstream::serving {

namespace {

// What a stream reads at a time of whatever its viewer sends (a body, pipelined requests) while
// it watches for the viewer's departure, before it lets the loop run others.
constexpr std::size_t kDepartureDrainChunk = 4096;
constexpr int kDepartureDrainReads = 16;

// "30 s", or "250 ms" for what is not whole seconds.
std::string inWords(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// "write tcp 127.0.0.1:9090->127.0.0.1:40412: " for the errors of one connection.
std::string writeContext(int fd) {
  const std::optional<std::string> local = localAddressOf(fd), remote = peerAddressOf(fd);
  if (!local || !remote) return "write tcp: ";
  return "write tcp " + *local + "->" + *remote + ": ";
}

}  // namespace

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

ConnectionResponse::ConnectionResponse(Wire& wire, bool headOnly)
    : wire_(wire),
      headOnly_(headOnly),
      writeContext_(writeContext(wire.socket.native_handle())),
      peerAddress_(peerOf(wire.socket.native_handle())) {}

std::optional<HandOver> ConnectionResponse::handOver() {
  if (!headerSent_ || headOnly_ || failure_ || wire_.tls != nullptr) return std::nullopt;
  FileDescriptor duplicate(::fcntl(wire_.socket.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) return std::nullopt;  // out of descriptors: it is served here
  watchDeparture(nullptr);
  return HandOver{std::move(duplicate), wire_.tracked.server().deadlines.stalledWrite, writeContext_};
}

std::optional<std::size_t> ConnectionResponse::unsentBytes() const {
  int queued = 0;
  if (::ioctl(wire_.socket.native_handle(), SIOCOUTQNSD, &queued) != 0) return std::nullopt;
  const std::size_t sealed = wire_.tls != nullptr ? wire_.tls->unsent().size() : 0;
  return static_cast<std::size_t>(queued) + sealed;
}

void ConnectionResponse::setHeader(std::string_view name, std::string_view value) {
  if (!headerSent_)
    header_.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
}

asio::awaitable<Status> ConnectionResponse::writeHeader(http::status status) {
  if (headerSent_) co_return outcome();
  headerSent_ = true;
  header_.version(11);
  header_.result(status);
  header_.keep_alive(false);  // the body runs until the connection ends
  ErrorCode ec;
  co_await writeMessage(wire_, header_, false, ec);
  if (ec) failure_ = failureOf(ec);
  co_return outcome();
}

void ConnectionResponse::limitUnsentBytes(std::size_t bytes) {
  const int limit = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
  ::setsockopt(wire_.socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

void ConnectionResponse::watchDeparture(std::function<void(Status)> onDeparture) {
  if (departure_) std::exchange(departure_, nullptr)->end();
  if (!onDeparture || headOnly_) return;
  departure_ = std::make_shared<DepartureWatch>(wire_.socket, std::move(onDeparture),
                                                [this](const ErrorCode& ec) { return failureOf(ec); });
  departure_->arm();
}

asio::awaitable<Status> ConnectionResponse::write(std::span<const ConstBuffer> pieces) {
  if (!headerSent_) {
    if (Status header = co_await writeHeader(http::status::ok); !header) co_return header;
  }
  if (headOnly_ || failure_) co_return outcome();
  ErrorCode ec;
  co_await writeAll(wire_, pieces, ec);  // one sendmsg, more only if the kernel takes part of it
  if (ec) failure_ = failureOf(ec);
  co_return outcome();
}

std::optional<ConnectionResponse::Immediate> ConnectionResponse::writeNow(std::span<const ConstBuffer> pieces) {
  if (!headerSent_ || headOnly_ || failure_) return std::nullopt;
  if (wire_.tls != nullptr) return sealAndSendNow(pieces);
  ErrorCode ec;
  const std::size_t sent = wire_.socket.write_some(pieces, ec);  // the socket is non-blocking
  if (ec == asio::error::would_block) return Immediate{};
  if (ec) failure_ = failureOf(ec);
  return Immediate{sent, outcome()};
}

ConnectionResponse::Immediate ConnectionResponse::sealAndSendNow(std::span<const ConstBuffer> pieces) {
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

Error ConnectionResponse::failureOf(const ErrorCode& ec) const {
  if (wire_.tracked.revoked()) return Error::withErrno(writeContext_ + "access taken back", EACCES);
  if (wire_.tracked.expired())
    return Error::withErrno(
        writeContext_ + "no progress for " + inWords(wire_.tracked.server().deadlines.stalledWrite), ETIMEDOUT);
  Error cause = errorFrom(ec);
  if (cause.errnum() == 0) return cause;
  return Error::withErrno(writeContext_ + cause.text(), cause.errnum());
}

}  // namespace camstream::serving
