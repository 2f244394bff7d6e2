// The HTTP/1.1 server: exact-path routes, the access gate in front of them, HTTPS, one coroutine
// per connection. What a handler gets and writes to is in response_writer.hpp, the answers the
// server gives itself in answers.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/answers.hpp"
#include "http/awaitable.hpp"
#include "http/peer_limits.hpp"
#include "http/response_writer.hpp"

namespace camstream {

namespace serving {
struct ServerState;
}

namespace tls {
class Context;
}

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
  std::shared_ptr<serving::ServerState> shared_;
};

}  // namespace camstream
