// What a route's handler works with: the request it is given and the response it writes, whose
// bytes go to the connection in gathered writes.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "http/awaitable.hpp"

namespace camstream {

// What a handler gets to see of a request: method, target, version and header fields. The body
// never reaches a handler.
using Request = boost::beast::http::request<boost::beast::http::empty_body>;

using ConstBuffer = boost::asio::const_buffer;

// Where bytes go. A write hands over all its pieces in one gathered write (one sendmsg with an
// iovec), so a frame and the bytes that follow it leave without being copied together first. It
// completes once the kernel has taken every byte; a peer that stops reading suspends only the
// coroutine that writes to it.
class ByteSink {
 public:
  // What a write that did not wait got done: `sent` bytes from the start, every one or fewer
  // (the socket is full for now), or a failure, after which nothing more can be written.
  struct Immediate {
    std::size_t sent = 0;
    Status status;
    // Some of the bytes sent wait in the sink's own buffer (as TLS records the socket did not
    // take yet): the next write() sends them first, and a write() of nothing sends just them.
    bool queued = false;
  };

  virtual ~ByteSink() = default;
  virtual boost::asio::awaitable<Status> write(std::span<const ConstBuffer> pieces) = 0;
  // As much of `pieces` as the kernel takes at once, in one gathered write, never waiting.
  // nullopt, with nothing written, when this sink can only write the waiting way, through write().
  virtual std::optional<Immediate> writeNow(std::span<const ConstBuffer> /*pieces*/) { return std::nullopt; }
};

std::size_t sizeOf(std::span<const ConstBuffer> pieces);

// What is left of `pieces` once their first `sent` bytes have gone: the pieces sent whole
// dropped, the first of the rest trimmed.
std::span<ConstBuffer> withoutSent(std::span<ConstBuffer> pieces, std::size_t sent);

// What a handler needs to write the rest of its response's body from another loop, while the
// server's loop keeps the connection: its limit, deadlines and revocation still reach it there,
// since they act on the socket, not on the descriptor.
struct HandOver {
  FileDescriptor socket;  // a duplicate of the connection's, non-blocking
  std::chrono::milliseconds stalledWrite;  // the server's bound on a write that makes no progress
  std::string writeContext;  // "write tcp 127.0.0.1:9090->127.0.0.1:40412: ", for its errors
};

// The response a handler produces. Its body is delimited by the end of the connection, so the
// server adds "Connection: close" and closes once the handler returns.
class ResponseWriter : public ByteSink {
 public:
  // Only before writeHeader(); later calls are ignored.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status line and the headers now. The first write() sends them with status 200
  // when the handler has not done so; later calls return the outcome of the first.
  virtual boost::asio::awaitable<Status> writeHeader(boost::beast::http::status status) = 0;
  // Lets at most `bytes` wait unsent in the kernel for this viewer, so that a slow one is held
  // back in our own write, with the one frame it is writing, rather than by megabytes of older
  // frames in its socket's buffer. Nothing by default.
  virtual void limitUnsentBytes(std::size_t /*bytes*/) {}
  // Calls `onDeparture` once, on the loop, when the viewer has gone while its response runs: it
  // closed the connection (success), reset it or the connection broke (the failure). Whatever
  // the client sends meanwhile is read and dropped. nullptr stops the watch; so does the end of
  // the handler. Never called by default.
  // By value: the overrides keep it. NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual void watchDeparture(std::function<void(Status)> /*onDeparture*/) {}
  // For the service's state: the viewer's address ("192.0.2.7:50412", "[2001:db8::1]:50412"),
  // and the bytes written that wait unsent in the kernel and in our own buffers.
  [[nodiscard]] virtual std::string peerAddress() const { return {}; }
  [[nodiscard]] virtual std::optional<std::size_t> unsentBytes() const { return std::nullopt; }
  // Once the head is out: the connection for the body to be written from another loop, after
  // which the handler writes nothing more here. nullopt when it must stay here (with TLS, whose
  // records belong to this loop; HEAD; after a failed write). Nothing by default.
  virtual std::optional<HandOver> handOver() { return std::nullopt; }
};

// Runs on the server's loop as a coroutine of the connection; the request and the response live
// until it completes.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter& response, const Request& request)>;

}  // namespace camstream
