// One connection from its first bytes on: with TLS its handshake, then its requests one after
// another, each read, checked, answered and, when it ends the connection, closed lingering.
#pragma once

#include <memory>

#include "http/asio_support.hpp"
#include "http/server_state.hpp"

namespace camstream::serving {

// The coroutine of one connection. No exception leaves it: the loop runs everything else.
asio::awaitable<void> runConnection(std::shared_ptr<ServerState> state, tcp::socket socket);

}  // namespace camstream::serving
