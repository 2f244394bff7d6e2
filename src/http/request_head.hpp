// Reading a request: its head, bounded in size, through either kind of connection, and as much
// of its body as came with the head.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/discard_body.hpp"
#include "http/wire.hpp"

namespace camstream::serving {

using RequestParser = http::request_parser<DiscardBody>;

// The bytes of requests read but not yet parsed. No more than one request head fits: a peer
// cannot make a connection hold more, however much it sends.
using RequestBuffer = beast::flat_buffer;

// A parser that takes a head of at most the request-head limit, and a body of any length:
// the body is discarded as it arrives (DiscardBody), so any length is harmless.
void limitRequest(RequestParser& parser);

// Reads until `parser` has a whole request head, as Beast's read_header does, from either kind
// of connection; what follows the head stays in `buffer`.
asio::awaitable<void> readHead(Wire& wire, RequestBuffer& buffer, RequestParser& parser, ErrorCode& ec);

// Parses as much of the request's body as has already arrived with its head; false, with the
// failure in `ec`, when that part is malformed.
bool bodyAlreadyRead(RequestParser& parser, RequestBuffer& buffer, ErrorCode& ec);

}  // namespace camstream::serving
