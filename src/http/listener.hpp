// The listener: its sockets opened, and the accept loop of each, which hands every connection
// to a wait for its first bytes and only then to a coroutine of its own.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "http/asio_support.hpp"
#include "http/server_state.hpp"

namespace camstream::serving {

// Opens `acceptor` listening on `endpoint`, or says why it cannot.
Status openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);

// Accepts connections on one listening socket until it fails or the server stops.
asio::awaitable<Status> acceptConnections(std::shared_ptr<ServerState> state, tcp::acceptor& acceptor);

}  // namespace camstream::serving
