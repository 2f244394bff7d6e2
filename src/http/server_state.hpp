// What the server knows of itself and of its open connections, shared by the listener, the
// connections and the sweep that ends the connections that keep it waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "http/answers.hpp"
#include "http/asio_support.hpp"
#include "http/chunk_arena.hpp"
#include "http/http_server.hpp"
#include "http/peer_limits.hpp"
#include "http/quiet_log.hpp"

namespace camstream::tls {
class Context;
}

namespace camstream::serving {

// What the server keeps of one open connection: enough to shut it down on stop(), to close it
// when a wait for its peer runs out, and to pick it first at the connection limit.
struct ConnectionWatch {
  explicit ConnectionWatch(tcp::socket& watched) : socket(&watched) {}
  tcp::socket* socket;
  // When the wait for the peer that is under way runs out; none while nothing waits for it.
  Clock::time_point deadline = Clock::time_point::max();
  // While a write waits for the peer: the bytes its socket held then, sent or not, that the
  // peer had not acknowledged. Fewer at the deadline is progress, and the wait goes on.
  std::optional<int> unacknowledged;
  bool expired = false;  // its deadline passed, and it was shut down
  bool revoked = false;  // shut down because the access that let its request in was taken back
  // The request a handler serves on it while it does, when the server has an access gate.
  const Request* served = nullptr;
  bool dropped = false;  // closed at the connection limit, to make room for a newer one
  // Its place among the connections that have sent nothing yet, while it is one of them.
  std::optional<std::list<ConnectionWatch*, ChunkAllocator<ConnectionWatch*>>::iterator> idleEntry;
};

// Shared with the connection coroutines. Everything but `openConnections` is touched on the loop's thread
// only.
struct ServerState {
  explicit ServerState(asio::any_io_executor loop) : executor(std::move(loop)), sweeper(executor) {}

  ChunkArena arena;  // for connections that have not sent anything yet; outlives them all
  asio::any_io_executor executor;
  Answers answers;  // the routes, and the fields every answer carries
  std::string address;  // as given to listen(), for error texts
  // One listening socket per address that the listen address stands for: the wildcard takes
  // IPv6 and IPv4 in one, a host name may stand for several.
  std::list<tcp::acceptor> acceptors;
  // Why an accept loop other than the first has ended; the first then ends with it.
  std::optional<Error> listenerFailure;
  // Open connections, oldest first.
  using ConnectionList = std::list<ConnectionWatch, ChunkAllocator<ConnectionWatch>>;
  ConnectionList connections{ChunkAllocator<ConnectionWatch>(arena)};
  // The open connections that have sent nothing yet, oldest first.
  using IdleList = std::list<ConnectionWatch*, ChunkAllocator<ConnectionWatch*>>;
  IdleList idle{ChunkAllocator<ConnectionWatch*>(arena)};
  std::size_t maxConnections = limits::kDefaultMaxConnections;
  PeerDeadlines deadlines;
  std::shared_ptr<AccessGate> gate;  // none: everyone is served
  std::shared_ptr<const tls::Context> tls;  // HTTPS for connections from now on; none: plain HTTP
  std::size_t dropping = 0;  // dropped at the limit, their descriptors closed, not yet freed
  std::atomic<std::size_t> openConnections{0};
  // How many open connections have a deadline: with none, the sweep has nothing to look at, and a
  // crowd of viewers that keep up costs it no walk.
  std::size_t withDeadline = 0;
  // Closes connections whose deadline has passed, and hands memory back after crowds leave.
  asio::steady_timer sweeper;
  std::size_t closedSinceTrim = 0;
  std::size_t closedSinceTrimAtLastSweep = 0;  // unchanged since: the closing has stopped
  std::size_t recordsReserved = 0;  // see reserveDescriptorRecords() in listener.cpp
  bool reserving = false;
  CapLog connectionCap, headCap, unsentCap;
  bool stopping = false;
};

}  // namespace camstream::serving
