#include "http/deadline_sweep.hpp"

#include <malloc.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "http/socket_address.hpp"
#include "http/tracked_connection.hpp"

namespace camstream::serving {

namespace {

// How often deadlines are looked at: a deadline is met within this much of its time.
constexpr std::chrono::milliseconds kSweepInterval{500};
// After this many connections have closed, the free memory in the heap goes back to the system.
// The C library keeps what crowds of connections freed, pinned between longer-lived allocations,
// for as long as the process lives; trimming once per crowd costs a fraction of a millisecond.
constexpr std::size_t kTrimAfterClosed = 64;

// Shuts a connection down whose peer kept us waiting too long. Nothing it still holds is worth
// sending, so its close resets the connection and frees the socket's buffers at once; the
// connection's coroutine, or its first-bytes wait, wakes with an error and ends.
void expire(ConnectionWatch& watch) {
  watch.expired = true;
  const ::linger reset{1, 0};
  ::setsockopt(watch.socket->native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ErrorCode ec;
  watch.socket->shutdown(tcp::socket::shutdown_both, ec);
  watch.socket->cancel(ec);
}

// Ends the responses whose requests the gate no longer lets in: a viewer whose account or key was
// taken out stops watching within about a second, not when it next reconnects.
void endRevoked(ServerState& state) {
  if (!state.gate || !state.gate->accessTakenBack()) return;
  for (ConnectionWatch& watch : state.connections) {
    if (watch.served == nullptr || watch.expired || watch.dropped || state.gate->stillAdmits(*watch.served)) continue;
    logQuietly("access: ", peerOf(watch.socket->native_handle()), ": its access was taken back; its response ends");
    watch.revoked = true;
    expire(watch);
  }
}

// Closes every connection whose deadline has passed.
void expireOverdue(ServerState& state) {
  const Clock::time_point now = Clock::now();
  for (ConnectionWatch& watch : state.connections) {
    if (watch.expired || watch.dropped) continue;
    // A write that waits: the peer taking some of the bytes it holds is progress, and the
    // stall is counted from the last sweep that saw any, not from when the write began.
    if (watch.unacknowledged) {
      const std::optional<int> left = unacknowledgedBytes(*watch.socket);
      if (left && *left < *watch.unacknowledged) {  // a slow peer, not a stalled one
        watch.unacknowledged = left;
        watch.deadline = now + state.deadlines.stalledWrite;
        continue;
      }
    }
    if (watch.deadline <= now) expire(watch);
  }
}

// Closes the connections that kept their peer's wait too long or lost their access, and gives
// the heap's free memory back once enough connections have closed since the last time.
void sweep(ServerState& state) {
  if (state.withDeadline != 0) expireOverdue(state);
  endRevoked(state);
  // After a crowd, or once connections have stopped closing: what the last few held goes back
  // too, not only every 64th close's.
  const bool closingStopped = state.closedSinceTrim > 0 && state.closedSinceTrim == state.closedSinceTrimAtLastSweep;
  state.closedSinceTrimAtLastSweep = state.closedSinceTrim;
  if (state.closedSinceTrim >= kTrimAfterClosed || closingStopped) {
    state.closedSinceTrim = 0;
    state.closedSinceTrimAtLastSweep = 0;
    ::malloc_trim(0);
  }
}

}  // namespace

void scheduleSweep(const std::shared_ptr<ServerState>& state) {
  state->sweeper.expires_after(kSweepInterval);
  state->sweeper.async_wait([state](const ErrorCode& ec) {
    if (ec || state->stopping) return;
    sweep(*state);
    scheduleSweep(state);
  });
}

}  // namespace camstream::serving
