/*
 * Feeds a connection's bytes to a Beast parser bounded by limitRequest(). readHead() alternates
 * parsing and reading until the head ends or fails; bodyAlreadyRead() then parses what is left in
 * the same buffer, without reading from the connection.
 */
#include "http/request_head.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "http/peer_limits.hpp"

namespace camstream::serving {

void limitRequest(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits::kRequestHeadLimit));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

asio::awaitable<void> readHead(Wire& wire, RequestBuffer& buffer, RequestParser& parser, ErrorCode& ec) {
  ec = {};
  for (;;) {
    if (buffer.size() > 0) {
      // On need_more, bytes the parser did not use stay in the buffer and are parsed again
      // together with the next read's.
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) co_return;
      ec = {};
    }
    // Reads grow from 512 bytes as the buffer does, up to what is left of its limit.
    const std::size_t room = std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                                      buffer.max_size() - buffer.size());
    if (room == 0) {
      ec = http::error::buffer_overflow;
      co_return;
    }
    const std::size_t got = co_await readSome(wire, buffer.prepare(room), ec);
    if (ec == asio::error::eof) {
      ec = {};
      // A peer that closes before its first byte yields end_of_stream, so callers can tell it from
      // a truncated request.
      if (parser.got_some())
        parser.put_eof(ec);  // a head cut off
      else
        ec = http::error::end_of_stream;
      co_return;
    }
    if (ec) co_return;
    buffer.commit(got);
  }
}

bool bodyAlreadyRead(RequestParser& parser, RequestBuffer& buffer, ErrorCode& ec) {
  // Without eager, put() would stop at the end of the head.
  parser.eager(true);
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return false;
    if (used == 0) break;
  }
  // Running out of bytes is no failure here: the rest of the body may still be on its way.
  ec = {};
  return true;
}

}  // namespace camstream::serving
