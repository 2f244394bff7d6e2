// The end of a connection that has answered: the client is to read the whole answer first.
#pragma once

#include "http/wire.hpp"

namespace camstream::serving {

// Ends the connection so that the client reads the whole response. close() with unread request
// bytes in the receive queue makes Linux send a RST, which can discard our response before the
// client read it (RFC 9112 section 9.6), so send FIN first (after TLS's close_notify) and read
// what the client still sends until it closes too, for a few seconds at most. An expired
// connection is reset instead.
asio::awaitable<void> lingeringClose(Wire& wire);

}  // namespace camstream::serving
