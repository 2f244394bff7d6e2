#include "http/lingering_close.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>

#include "http/tls_wire.hpp"

namespace camstream::serving {

namespace {

// How much, and for how long, a closing connection reads from a client that still sends; see
// lingeringClose().
constexpr std::size_t kLingerDrainLimit = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{5};

// Reads and drops what the client still sends, until it closes or the limit is reached.
asio::awaitable<void> drainUntilClosed(tcp::socket& socket) {
  std::array<char, 4096> sink;
  ErrorCode ec;
  for (std::size_t drained = 0; drained < kLingerDrainLimit && !ec;)
    drained += co_await socket.async_read_some(asio::buffer(sink), withError(ec));
}

}  // namespace

asio::awaitable<void> lingeringClose(Wire& wire) {
  using namespace asio::experimental::awaitable_operators;
  if (wire.tracked.expired()) co_return;
  ErrorCode ec;
  if (wire.tls != nullptr) {
    wire.tls->close();
    co_await sendRecords(wire, ec);
  }
  wire.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer lingerTimer(wire.socket.get_executor(), kLingerTime);
  ErrorCode timeout;
  co_await (drainUntilClosed(wire.socket) || lingerTimer.async_wait(withError(timeout)));
}

}  // namespace camstream::serving
