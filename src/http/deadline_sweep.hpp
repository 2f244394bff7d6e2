// The sweep that ends what keeps the server waiting: every half second, the connections whose
// wait for their peer has run out and the responses whose access was taken back; and the heap's
// free memory handed back once enough connections have closed.
#pragma once

#include <memory>

#include "http/server_state.hpp"

namespace camstream::serving {

// Sweeps from now on, until the server stops.
void scheduleSweep(const std::shared_ptr<ServerState>& state);

}  // namespace camstream::serving
