// A connection's transport: the bytes of its requests and responses, through the socket itself
// or, with TLS, inside the records of its session (see tls_wire.hpp). Writes are gathered, never
// block the loop, and wait for a peer only within the stalled-write deadline.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <span>
#include <sstream>
#include <string>
#include <utility>

#include "http/asio_support.hpp"
#include "http/response_writer.hpp"
#include "http/tls.hpp"
#include "http/tracked_connection.hpp"

namespace camstream::serving {

// A connection's bytes as its requests and responses see them: the socket's own, or with TLS
// what its records carry. Deadlines, the unsent-bytes cap and the stall watch apply to the
// socket underneath either way.
struct Wire {
  tcp::socket& socket;
  TrackedConnection& tracked;
  tls::Session* tls = nullptr;  // none: plain HTTP
};

// Every byte of `pieces`, gathered: one sendmsg for all of them unless the kernel takes only part,
// then the rest. A wait for the socket that sees no progress for the stalled-write timeout ends
// with the connection expired; a viewer that left gives EPIPE, never a SIGPIPE.
asio::awaitable<void> sendAll(tcp::socket& socket, TrackedConnection& tracked, std::span<const ConstBuffer> pieces,
                              ErrorCode& ec);

// What the cap log tells of a viewer whose socket holds all the unsent bytes it may, on whichever
// loop its stream is written.
std::string viewerBehind(int fd);

// Every byte of `pieces`, inside TLS records when the connection has TLS: the records of all
// the pieces leave in one gathered write, like the pieces themselves without TLS.
asio::awaitable<void> writeAll(Wire& wire, std::span<const ConstBuffer> pieces, ErrorCode& ec);

// Some bytes of what the client sends: the socket's, or what arriving TLS records carry.
// asio::error::eof once the client has closed its side (or sent close_notify).
asio::awaitable<std::size_t> readSome(Wire& wire, asio::mutable_buffer into, ErrorCode& ec);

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

// A message of the server's own, only its header when `headOnly` (the answer to a HEAD); the
// write's failure, if any, in `ec`.
template <class Body>
asio::awaitable<void> writeMessage(Wire& wire, const http::response<Body>& message, bool headOnly, ErrorCode& ec) {
  const std::string bytes = serialized(message, headOnly);
  const ConstBuffer piece(bytes.data(), bytes.size());
  co_await writeAll(wire, {&piece, 1}, ec);
}

}  // namespace camstream::serving
