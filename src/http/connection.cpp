#include "http/connection.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "http/answers.hpp"
#include "http/connection_response.hpp"
#include "http/lingering_close.hpp"
#include "http/peer_limits.hpp"
#include "http/request_head.hpp"
#include "http/socket_address.hpp"
#include "http/tls_wire.hpp"
#include "http/tracked_connection.hpp"
#include "http/wire.hpp"
#include "status/service_counters.hpp"

namespace camstream::serving {

namespace {

asio::awaitable<void> runHandler(const Handler& handler, Wire& wire, const Request& request) {
  ConnectionResponse response(wire, request.method() == http::verb::head);
  for (const auto& [name, value] : wire.tracked.server().answers.sharedFields()) response.setHeader(name, value);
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
  if (wire.tracked.expired()) co_return;
  std::optional<Answer> answer = answerToUnreadable(failure);
  if (!answer) co_return;
  if (answer->result() == http::status::request_header_fields_too_large) {
    wire.tracked.server().headCap.tell([&wire] {
      return "http: a request head over " + std::to_string(limits::kRequestHeadLimit / 1024) + " KiB from " +
             peerOf(wire.socket.native_handle()) + " refused";
    });
  }
  ErrorCode ec;
  co_await writeMessage(wire, *answer, false, ec);
  if (!ec) co_await lingeringClose(wire);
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
  answer = wire.tracked.server().answers.finished(std::move(answer), !parser.is_done());
  co_await writeMessage(wire, answer, request.method() == http::verb::head, ec);
  if (ec) co_return false;
  if (answer.keep_alive()) co_return true;
  co_await lingeringClose(wire);
  co_return false;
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
  limitRequest(parser);
  ErrorCode ec;
  co_await readHead(wire, buffer, parser, ec);
  wire.tracked.noDeadline();
  if (ec) {
    co_await refuse(wire, ec);
    co_return false;
  }
  const Request request(parser.get().base());
  if (std::optional<Answer> preflight = state.answers.beforeAccessCheck(request))
    co_return co_await answerOwn(wire, parser, buffer, request, std::move(*preflight));
  if (state.gate) {
    std::optional<Answer> refusal = co_await state.gate->check(request, clientAddress(wire.socket));
    if (refusal) {
      ++status::counters.authRefusals;
      co_return co_await answerOwn(wire, parser, buffer, request, std::move(*refusal));
    }
  }
  Reply reply = state.answers.replyTo(request);
  if (reply.handler != nullptr) {
    co_await runHandler(*reply.handler, wire, request);
    co_return false;
  }
  co_return co_await answerOwn(wire, parser, buffer, request, std::move(*reply.answer));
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

// With TLS, the handshake; false when the connection cannot go on to its requests. A client
// that sends a plain HTTP request instead is told so in clear; anything else is closed.
asio::awaitable<bool> secure(const ServerState& state, Wire& wire, std::unique_ptr<tls::Session>& session) {
  const FirstBytes first = co_await firstBytes(wire);
  if (first == FirstBytes::PlainRequest) {
    ErrorCode ec;
    co_await writeMessage(wire, plainRequestResponse(), false, ec);
    if (!ec) co_await lingeringClose(wire);
  }
  if (first != FirstBytes::Handshake) co_return false;
  Result<std::unique_ptr<tls::Session>> started = tls::Session::start(*state.tls);
  if (!started) {
    logQuietly("http: ", started.error().text());
    co_return false;
  }
  session = std::move(started).value();
  wire.tls = session.get();
  co_return co_await handshake(wire);
}

}  // namespace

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

}  // namespace camstream::serving
