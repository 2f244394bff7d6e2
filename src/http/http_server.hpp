// The HTTP/1.1 listener: exact-path routes, the not-found answer, one coroutine per connection.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "http/peer_limits.hpp"

namespace camstream {

namespace detail {
struct ServerState;
}

namespace tls {
class Context;
}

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
  virtual void watchDeparture(std::function<void(Status)> /*onDeparture*/) {}
  // Once the head is out: the connection for the body to be written from another loop, after
  // which the handler writes nothing more here. nullopt when it must stay here (with TLS, whose
  // records belong to this loop; HEAD; after a failed write). Nothing by default.
  virtual std::optional<HandOver> handOver() { return std::nullopt; }
};

// Runs on the server's loop as a coroutine of the connection; the request and the response live
// until it completes.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter& response, const Request& request)>;

// The path of an origin-form ("/stream?x=1") or absolute-form ("http://host/stream") target,
// without its query; nullopt for the asterisk and authority forms, which name no path.
std::optional<std::string_view> requestPath(std::string_view target);

// An answer of the server's own, with its body.
using Answer = boost::beast::http::response<boost::beast::http::string_body>;

// Who may be served: asked about every request before it is routed, whatever its path.
class AccessGate {
 public:
  virtual ~AccessGate() = default;
  // nullopt serves the request; otherwise the answer that refuses it. Runs on the server's loop
  // and may suspend there (say while a password is verified elsewhere); `client` is the peer's
  // address, an IPv4 client of the dual-stack socket as IPv4.
  virtual boost::asio::awaitable<std::optional<Answer>> check(const Request& request,
                                                              const boost::asio::ip::address& client) = 0;
  // Looks again at who may watch, about once a second while requests are served; true when some
  // that were let in may no longer be (an account or key taken out), and stillAdmits() is to be
  // asked of every request being served.
  virtual bool accessTakenBack() { return false; }
  // After accessTakenBack(): whether `request`, let in earlier, may go on being served.
  virtual bool stillAdmits(const Request& /*request*/) { return true; }
};

// The answer to a request that no route takes, and to one that cannot be parsed.
boost::beast::http::response<boost::beast::http::string_body> notFoundResponse(const Request& request);
boost::beast::http::response<boost::beast::http::string_body> badRequestResponse();
// The answer to a plain HTTP request on a port that speaks HTTPS.
boost::beast::http::response<boost::beast::http::string_body> plainRequestResponse();
// The answer to a request head longer than the server takes.
boost::beast::http::response<boost::beast::http::string_body> headTooLongResponse();

// How long the server waits for a peer; the defaults are the service's own bounds.
struct PeerDeadlines {
  // For the first byte of a connection, and of the next request on a kept connection.
  std::chrono::milliseconds idle = limits::kIdleTimeout;
  // For the whole request head, from its first byte.
  std::chrono::milliseconds requestHead = limits::kRequestHeadTimeout;
  // For any progress of a write.
  std::chrono::milliseconds stalledWrite = limits::kStalledWriteTimeout;
};

// Everything runs on the one thread that runs the executor's loop: the accept loop, every
// connection and every handler. Only stop() and activeConnections() may be called from others.
class HttpServer {
 public:
  explicit HttpServer(boost::asio::any_io_executor executor);
  // Closes the listener and every connection; coroutines still suspended on the loop end there
  // when it next runs, or are destroyed with it.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes requests whose path is exactly `path`, whatever their method, to `handler`. Register
  // every route before serve().
  void handle(std::string path, Handler handler);
  // At most `most` connections open at once: at the limit, a new connection closes the oldest
  // one that has sent nothing yet, or, with none of those, is itself closed unread.
  void limitConnections(std::size_t most);
  // Replaces the deadlines; before serve().
  void setDeadlines(const PeerDeadlines& deadlines);
  // Every request passes `gate` before it is routed; before serve().
  void guard(std::shared_ptr<AccessGate> gate);
  // HTTPS with `context` on every connection that begins from now on; the connections already
  // open keep the context they began with. Before serve(), or on the loop to replace it.
  void serveTls(std::shared_ptr<const tls::Context> context);
  // Lets pages of `origin` read every answer from scripts (CORS), with the credentials the
  // browser holds for us when `withCredentials`; before serve(). A preflight (OPTIONS with
  // Access-Control-Request-Method) is answered 204 without credentials, as browsers send it.
  void allowOrigin(std::string origin, bool withCredentials);
  // The handler for `request`, or nullptr when the not-found answer is due.
  [[nodiscard]] const Handler* route(const Request& request) const;

  // Listens on "host:port"; an empty host means every local address (IPv6 and IPv4), port 0 a
  // port the kernel picks. Returns the bound port.
  Result<std::uint16_t> listen(std::string_view address);
  // The accept loop: completes only when the listener fails or stop() is called, with the error.
  boost::asio::awaitable<Status> serve();

  // Ends serve() and shuts every open connection down, from any thread. A handler that waits
  // for something other than its socket (a frame) must be woken by its own means.
  void stop();
  [[nodiscard]] std::size_t activeConnections() const;

 private:
  // Shared with the connection coroutines, which may outlive the server object.
  std::shared_ptr<detail::ServerState> shared_;
};

}  // namespace camstream
