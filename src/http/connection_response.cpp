/*
 * Writes one handler's response to its connection and keeps the first failure, which later writes
 * then report without touching the socket. The head goes out once, on request or ahead of the
 * first body write; the body follows through a write that waits or one that takes only what fits
 * now. Failures from the writes and from the departure watch pass through the same translation,
 * which puts the server's own reason for ending a connection before the socket's error.
 */
#include "http/connection_response.hpp"

#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "http/departure_watch.hpp"
#include "http/server_state.hpp"
#include "http/socket_address.hpp"
#include "http/tls_wire.hpp"
#include "http/tracked_connection.hpp"
#include "status/service_counters.hpp"

namespace camstream::serving {

namespace {

// "write tcp 127.0.0.1:9090->127.0.0.1:40412: " for the errors of one connection.
std::string writeContext(int fd) {
  const std::optional<std::string> local = localAddressOf(fd), remote = peerAddressOf(fd);
  if (!local || !remote) return "write tcp: ";
  return "write tcp " + *local + "->" + *remote + ": ";
}

}  // namespace


ConnectionResponse::ConnectionResponse(Wire& wire, bool headOnly)
    : wire_(wire),
      headOnly_(headOnly),
      writeContext_(writeContext(wire.socket.native_handle())),
      peerAddress_(peerOf(wire.socket.native_handle())) {}

std::optional<HandOver> ConnectionResponse::handOver() {
  if (!headerSent_ || headOnly_ || failure_ || wire_.tls != nullptr) return std::nullopt;
  FileDescriptor duplicate(::fcntl(wire_.socket.native_handle(), F_DUPFD_CLOEXEC, 0));
  // The watch is still running here, so a failed duplication leaves the response as it was.
  if (!duplicate.valid()) return std::nullopt;  // out of descriptors: it is served here
  watchDeparture(nullptr);
  return HandOver{std::move(duplicate), wire_.tracked.server().deadlines.stalledWrite, writeContext_};
}

std::optional<std::size_t> ConnectionResponse::unsentBytes() const {
  const std::optional<std::size_t> queued = notSentBytes(wire_.socket.native_handle());
  if (!queued) return std::nullopt;
  const std::size_t sealed = wire_.tls != nullptr ? wire_.tls->unsent().size() : 0;
  // With 3000 bytes queued in the kernel and 500 in sealed records, the result is 3500.
  return *queued + sealed;
}

void ConnectionResponse::setHeader(std::string_view name, std::string_view value) {
  // Setting a name again replaces its value, so a handler can override the shared fields that
  // runHandler sets first.
  if (!headerSent_)
    header_.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
}

asio::awaitable<Status> ConnectionResponse::writeHeader(http::status status) {
  if (headerSent_) co_return outcome();
  // Set before the write is awaited, so a head that failed counts as sent too, and runHandler's
  // closing call adds no second one.
  headerSent_ = true;
  header_.version(11);
  header_.result(status);
  header_.keep_alive(false);  // the body runs until the connection ends
  ErrorCode ec;
  co_await writeMessage(wire_, header_, false, ec);
  if (ec) failure_ = failureOf(ec);
  co_return outcome();
}

void ConnectionResponse::limitUnsentBytes(std::size_t bytes) { limitNotSentBytes(wire_.socket.native_handle(), bytes); }

void ConnectionResponse::watchDeparture(std::function<void(Status)> onDeparture) {
  // A wait still pending keeps the old watch alive, but finds its callback empty and does nothing.
  // The callback for failures holds this object, so the watch must end before the response does.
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
  // For a HEAD request the pieces are dropped and the call still succeeds if the head went out.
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
  // A full socket is no failure: failure_ stays empty and later writes go on.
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
  // All the pieces count as taken once sealed, even if the socket took only part of the records:
  // for 1000 bytes it reports 1000, and the last field tells that records still wait.
  return Immediate{sizeOf(pieces), outcome(), wire_.tls->unsent().size() > 0};
}

Error ConnectionResponse::failureOf(const ErrorCode& ec) const {
  // Checked before expiry, because the sweep marks a revoked connection as expired too and it
  // would otherwise be reported as a stall.
  if (wire_.tracked.revoked()) return Error::withErrno(writeContext_ + "access taken back", EACCES);
  if (wire_.tracked.expired())
    return Error::withErrno(
        writeContext_ + "no progress for " + inWords(wire_.tracked.server().deadlines.stalledWrite), ETIMEDOUT);
  Error cause = errorFrom(ec);
  if (cause.errnum() == 0) return cause;
  return Error::withErrno(writeContext_ + cause.text(), cause.errnum());
}

}  // namespace camstream::serving
