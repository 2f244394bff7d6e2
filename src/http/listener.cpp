#include "http/listener.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "http/accept_policy.hpp"
#include "http/connection.hpp"
#include "http/tracked_connection.hpp"
#include "status/service_counters.hpp"

namespace camstream::serving {

namespace {

// A connection whose client has sent nothing yet: its socket and one wait for readability, but
// no coroutine, buffer or parser, so a crowd of connections that send nothing costs little more
// than their sockets. Its first bytes start the connection's coroutine; if they do not come
// within the idle timeout, or a newer connection needs its place at the limit, it is closed.
struct NewConnection {
  NewConnection(ServerState& state, tcp::socket accepted)
      : socket(std::move(accepted)), tracked(state, socket, state.deadlines.idle) {
    tracked.listIdle();
  }
  tcp::socket socket;
  TrackedConnection tracked;
};

void startCoroutine(const std::shared_ptr<ServerState>& state, tcp::socket socket) {
  try {
    asio::co_spawn(state->executor, runConnection(state, std::move(socket)), asio::detached);
  } catch (const std::exception& e) {  // out of memory: this connection closes, the others go on
    logQuietly("http: cannot serve a connection: ", e.what());
  }
}

// Asio keeps a record for every descriptor its reactor has seen, and keeps it for reuse once the
// descriptor closes; the pool of records grows while connections arrive. Grown one by one during
// a crowd of connections, those records would lie between the connections' own allocations and
// keep every page of the heap they touch after the crowd has gone: the memory a crowd made us
// take would never go back. So the pool grows ahead of need, a batch at a time, from duplicates
// of one descriptor that are registered and closed at once: the records of a batch lie together.
// A batch costs four system calls a record, so batches are small, and each runs after the
// connection that called for it has been taken on.
constexpr std::size_t kRecordBatch = 64;

void reserveDescriptorRecords(ServerState& state) {
  if (state.openConnections < state.recordsReserved || state.recordsReserved >= state.maxConnections) return;
  const int model = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (model < 0) return;
  {
    std::vector<asio::posix::stream_descriptor> held;
    held.reserve(kRecordBatch);
    for (std::size_t k = 0; k < kRecordBatch; ++k) {
      const int duplicate = ::fcntl(model, F_DUPFD_CLOEXEC, 0);
      if (duplicate < 0) break;  // out of descriptors: the pool grows as connections come
      ErrorCode ec;
      held.emplace_back(state.executor).assign(duplicate, ec);
      if (ec) {
        ::close(duplicate);
        break;
      }
    }
    state.recordsReserved += held.size();
  }
  ::close(model);
}

// A connection that cannot be taken on (out of memory) costs only that connection, which closes
// at once.
Status startConnection(const std::shared_ptr<ServerState>& state, tcp::socket socket) noexcept {
  try {
    if (!makeRoom(*state)) return {};  // closed unread as `socket` goes
    if (state->openConnections >= state->recordsReserved && !state->reserving) {
      state->reserving = true;
      asio::post(state->executor, [state] {
        state->reserving = false;
        reserveDescriptorRecords(*state);
      });
    }
    ErrorCode ec;
    socket.set_option(tcp::no_delay(true), ec);  // a frame must not wait for the ACK of the bytes before it
    socket.non_blocking(true, ec);  // a write tried at once must never block the loop
    // Its memory, and that of its wait, comes from the arena: crowds of them come and go.
    const ChunkAllocator<NewConnection> fromArena(state->arena);
    auto connection = std::allocate_shared<NewConnection>(fromArena, *state, std::move(socket));
    connection->socket.async_wait(tcp::socket::wait_read,
                                  asio::bind_allocator(fromArena, [state, connection](const ErrorCode& failed) {
                                    if (!failed && !connection->tracked.gone())
                                      startCoroutine(state, std::move(connection->socket));
                                  }));
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("cannot start a connection: ") + e.what());
  }
}

}  // namespace

Status openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  ErrorCode ec;
  if (acceptor.is_open()) acceptor.close(ec);
  if (acceptor.open(endpoint.protocol(), ec); ec) return errorFrom(ec).wrap("socket: %w");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);  // restart while old connections linger
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);  // IPv4 too
  const char* failedCall = nullptr;
  if (acceptor.bind(endpoint, ec); ec)
    failedCall = "bind: %w";
  else if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec)
    failedCall = "listen: %w";
  if (failedCall == nullptr) return Status::success();
  Error failure = errorFrom(ec).wrap(failedCall);
  acceptor.close(ec);
  return failure;
}

// Counted for the service's state: accepted, and refused when there was no room for it.
Status startAccepted(const std::shared_ptr<ServerState>& state, tcp::socket socket) {
  ++status::counters.connectionsAccepted;
  Status started = startConnection(state, std::move(socket));
  if (!started) status::counters.refused(status::Refusal::Shortage);
  return started;
}

asio::awaitable<Status> acceptConnections(std::shared_ptr<ServerState> state, tcp::acceptor& acceptor) {
  ShortagePacer pacer(state->executor);
  for (;;) {
    std::optional<std::string> shortage;
    try {
      ErrorCode ec;
      tcp::socket socket = co_await acceptor.async_accept(withError(ec));
      if (ec) {
        if (std::optional<Status> ended = afterAcceptFailure(*state, ec, shortage)) co_return *ended;
      } else if (Status started = startAccepted(state, std::move(socket)); !started) {
        shortage = started.error().text();
      } else {
        pacer.reset();
      }
    } catch (const std::exception& e) {  // out of memory: as much a shortage as the others
      shortage = e.what();
    }
    if (shortage) co_await pacer.wait(*shortage);
  }
}

}  // namespace camstream::serving
