#include "http/wire.hpp"

#include <algorithm>
#include <array>

#include "http/socket_address.hpp"
#include "http/tls_wire.hpp"

namespace camstream::serving {

namespace {

// Pieces per sendmsg; far below IOV_MAX.
constexpr std::size_t kMaxPieces = 16;

}  // namespace

std::string viewerBehind(int fd) {
  return "http: viewer " + peerOf(fd) + " is behind: its socket holds all the unsent bytes it may, and its stream waits for it";
}

// Not asio::async_write: its transfer_all hands the socket at most 64 KiB at a time, which would
// cut every frame into several sendmsg calls and, with TCP_NODELAY, into separate pushes. Asio
// sends with MSG_NOSIGNAL, so a viewer that left gives EPIPE, not a SIGPIPE that ends the process.
asio::awaitable<void> sendAll(tcp::socket& socket, TrackedConnection& tracked, std::span<const ConstBuffer> pieces,
                              ErrorCode& ec) {
  ec = {};
  std::array<ConstBuffer, kMaxPieces> left{};
  for (std::size_t batch = 0; batch < pieces.size() && !ec; batch += left.size()) {
    const std::size_t count = std::min(left.size(), pieces.size() - batch);
    std::copy_n(pieces.begin() + static_cast<std::ptrdiff_t>(batch), count, left.begin());
    for (std::span<ConstBuffer> rest(left.data(), count); !rest.empty() && !ec;) {
      // Most writes fit in the socket's buffer at once: send right away, and go through the
      // loop (a wait, a completion) only for what the socket cannot take yet.
      std::size_t sent = socket.write_some(rest, ec);
      if (ec == asio::error::would_block) {
        tracked.server().unsentCap.tell([&socket] { return viewerBehind(socket.native_handle()); });
        tracked.expireIfWriteStalls();
        sent = co_await socket.async_write_some(rest, withError(ec));
        tracked.noDeadline();
      }
      rest = withoutSent(rest, sent);
    }
  }
}

asio::awaitable<void> writeAll(Wire& wire, std::span<const ConstBuffer> pieces, ErrorCode& ec) {
  if (wire.tls == nullptr) {
    co_await sendAll(wire.socket, wire.tracked, pieces, ec);
    co_return;
  }
  co_await sealAndSend(wire, pieces, ec);
}

asio::awaitable<std::size_t> readSome(Wire& wire, asio::mutable_buffer into, ErrorCode& ec) {
  ec = {};
  if (wire.tls == nullptr) co_return co_await wire.socket.async_read_some(into, withError(ec));
  co_return co_await readRecords(wire, into, ec);
}

}  // namespace camstream::serving
