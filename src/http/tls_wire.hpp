// A connection's TLS: its records read and sent through the socket, and the handshake that
// begins them, bounded like a request head.
#pragma once

#include <cstddef>
#include <span>

#include "http/wire.hpp"

namespace camstream::serving {

// The TLS records waiting to be sent, in one gathered write.
asio::awaitable<void> sendRecords(Wire& wire, ErrorCode& ec);

// Every byte of `pieces` sealed into records, and the records sent in one gathered write.
asio::awaitable<void> sealAndSend(Wire& wire, std::span<const ConstBuffer> pieces, ErrorCode& ec);

// Some bytes of what the arriving records carry, reading more of them as needed.
// asio::error::eof once the client has closed its side or sent close_notify.
asio::awaitable<std::size_t> readRecords(Wire& wire, asio::mutable_buffer into, ErrorCode& ec);

// The failure of a connection whose TLS records cannot be made (out of memory).
ErrorCode sealFailure();

// How a connection to a port that speaks HTTPS begins: with a TLS handshake, with a plain HTTP
// request instead (an http:// URL for an https:// server), or with anything else, or nothing.
enum class FirstBytes { Handshake, PlainRequest, Other };
asio::awaitable<FirstBytes> firstBytes(Wire& plain);

// Carries the TLS handshake of `wire.tls` through, within the deadline of the request head that
// follows it, and refuses a ClientHello larger than a request head may be; false when the
// connection cannot go on to its requests.
asio::awaitable<bool> handshake(Wire& wire);

}  // namespace camstream::serving
