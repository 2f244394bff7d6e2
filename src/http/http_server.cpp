// The HTTP/1.1 server as its users see it: the routes and settings given before serve(), the
// listener, and stop(). Its parts, each in a unit of its own: the listener and its accept policy
// (listener, accept_policy), a connection (connection, request_head, lingering_close,
// connection_response) over its transport (wire, tls_wire), the answers as plain functions of the
// request (answers), and the sweep that ends what keeps it waiting (deadline_sweep). Nothing a
// client sends can end the process, and nothing a client does (or fails to do) blocks the loop:
// every wait on a peer is a suspended coroutine, and every failure stays on its own connection.
#include "http/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <list>
#include <vector>

#include "http/deadline_sweep.hpp"
#include "http/listen_address.hpp"
#include "http/listener.hpp"
#include "http/server_state.hpp"

namespace camstream {

using namespace serving;

HttpServer::HttpServer(asio::any_io_executor executor)
    : shared_(std::make_shared<ServerState>(std::move(executor))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::setDeadlines(const PeerDeadlines& deadlines) { shared_->deadlines = deadlines; }

void HttpServer::guard(std::shared_ptr<AccessGate> gate) { shared_->gate = std::move(gate); }

void HttpServer::serveTls(std::shared_ptr<const tls::Context> context) { shared_->tls = std::move(context); }

void HttpServer::allowOrigin(std::string origin, bool withCredentials) {
  shared_->answers.allowOrigin(std::move(origin), withCredentials);
}

void HttpServer::limitConnections(std::size_t most) { shared_->maxConnections = std::max<std::size_t>(most, 1); }

void HttpServer::handle(std::string path, Handler handler) { shared_->answers.route(std::move(path), std::move(handler)); }

const Handler* HttpServer::route(const Request& request) const { return shared_->answers.handlerFor(request); }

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

std::size_t HttpServer::activeConnections() const { return shared_->openConnections.load(); }

}  // namespace camstream
