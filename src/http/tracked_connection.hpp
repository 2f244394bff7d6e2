// A connection as the server knows it while it is open: in the server's list, with the deadline
// of the wait for its peer that is under way.
#pragma once

#include <cstddef>
#include <optional>

#include "http/asio_support.hpp"
#include "http/server_state.hpp"

namespace camstream::serving {

// The bytes in the socket's send queue that the peer has not acknowledged yet.
std::optional<int> unacknowledgedBytes(tcp::socket& socket);
// The bytes in the socket's send queue that the kernel has not sent yet.
std::optional<std::size_t> notSentBytes(int descriptor);
// Lets the socket hold at most `bytes` that it has not sent (TCP_NOTSENT_LOWAT): a write waits
// beyond that.
void limitNotSentBytes(int descriptor, std::size_t bytes);

// A connection known to the server for as long as it is open, with its deadline.
class TrackedConnection {
 public:
  // Its first wait for the peer, for its first bytes or its request head, ends the connection
  // after `firstPeerWait`.
  TrackedConnection(ServerState& state, tcp::socket& socket, Clock::duration firstPeerWait);
  ~TrackedConnection();
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  // The wait for the peer that starts now ends the connection after `peerWait`.
  void expireAfter(Clock::duration peerWait) { expireAt(Clock::now() + peerWait); }
  void expireAt(Clock::time_point deadline) {
    setDeadline(deadline);
    entry_->unacknowledged.reset();
  }
  [[nodiscard]] Clock::time_point deadline() const { return entry_->deadline; }
  // A write that starts waiting for the peer now ends the connection once the peer has taken
  // nothing for the stalled-write deadline: neither our write nor the bytes the kernel holds for
  // it move on.
  void expireIfWriteStalls();
  // Nothing waits for the peer now.
  void noDeadline() { expireAt(Clock::time_point::max()); }
  [[nodiscard]] bool expired() const { return entry_->expired; }
  [[nodiscard]] bool revoked() const { return entry_->revoked; }
  // The request a handler serves now, to be asked about when access is taken back; nullptr once
  // it is done.
  void serving(const Request* request) { entry_->served = request; }
  // Expired, or closed at the connection limit.
  [[nodiscard]] bool gone() const { return entry_->expired || entry_->dropped; }
  [[nodiscard]] ServerState& server() const { return state_; }

  // One of the connections that have sent nothing yet, the first to go at the limit.
  void listIdle() { entry_->idleEntry = state_.idle.insert(state_.idle.end(), &*entry_); }
  void leaveIdle();

 private:
  void setDeadline(Clock::time_point deadline);

  ServerState& state_;
  ServerState::ConnectionList::iterator entry_;
};

}  // namespace camstream::serving
