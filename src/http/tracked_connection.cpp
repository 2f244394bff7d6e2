/*
 * Ties a connection's entry in the server's shared state to an object's lifetime: the constructor
 * adds the entry and starts its first deadline, and the destructor undoes whatever the entry still
 * counts for. Setting a deadline here only records it and keeps the count of entries that have
 * one.
 */
#include "http/tracked_connection.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace camstream::serving {

std::optional<int> unacknowledgedBytes(tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

std::optional<std::size_t> notSentBytes(int descriptor) {
  int queued = 0;
  if (::ioctl(descriptor, SIOCOUTQNSD, &queued) != 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

void limitNotSentBytes(int descriptor, std::size_t bytes) {
  // The option takes an int: 3 GiB is capped at 2147483647 rather than wrapping negative.
  const int limit = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

TrackedConnection::TrackedConnection(ServerState& state, tcp::socket& socket, Clock::duration firstPeerWait)
    : state_(state), entry_(state.connections.emplace(state.connections.end(), socket)) {
  ++state_.openConnections;
  ErrorCode ec;
  if (state_.stopping) socket.shutdown(tcp::socket::shutdown_both, ec);
  expireAfter(firstPeerWait);
}

TrackedConnection::~TrackedConnection() {
  // The idle list points into the entry, so this must precede the erase.
  leaveIdle();
  setDeadline(Clock::time_point::max());
  if (entry_->dropped) --state_.dropping;
  state_.connections.erase(entry_);
  --state_.openConnections;
  ++state_.closedSinceTrim;
}

void TrackedConnection::expireIfWriteStalls() {
  expireAfter(state_.deadlines.stalledWrite);
  // Comes after expireAfter(), which clears this field.
  entry_->unacknowledged = unacknowledgedBytes(*entry_->socket);
}

void TrackedConnection::setDeadline(Clock::time_point deadline) {
  constexpr Clock::time_point kNone = Clock::time_point::max();
  // Only changes to or from "none" count; replacing one finite deadline with another leaves the
  // total alone.
  if (entry_->deadline == kNone && deadline != kNone) ++state_.withDeadline;
  if (entry_->deadline != kNone && deadline == kNone) --state_.withDeadline;
  entry_->deadline = deadline;
}

void TrackedConnection::leaveIdle() {
  // Empties the optional as it erases, so a repeated call does nothing.
  if (entry_->idleEntry) state_.idle.erase(*std::exchange(entry_->idleEntry, std::nullopt));
}

}  // namespace camstream::serving
