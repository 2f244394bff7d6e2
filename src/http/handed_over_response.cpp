/*
 * Takes over a connected socket on another loop and writes a response body there, reporting errors
 * in the server's wording. A write is tried at once, and the coroutine suspends only when the
 * kernel's buffer is full, with a stall watch marking each such wait. The first socket error is
 * stored and ends later writes with the same outcome. The departure watch shares the socket and
 * the error wording, so it has to end before the object does.
 */
#include "http/handed_over_response.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "http/departure_watch.hpp"
#include "http/socket_address.hpp"
#include "http/tracked_connection.hpp"
#include "http/wire.hpp"

namespace camstream {

namespace asio = boost::asio;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

tcp::socket adopt(const asio::any_io_executor& loop, FileDescriptor descriptor) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  ::getsockname(descriptor.get(), reinterpret_cast<sockaddr*>(&local), &size);
  tcp::socket socket(loop);
  ErrorCode ec;
  // Asio needs the protocol to adopt a descriptor, so it is read from the socket's own local
  // address.
  socket.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), descriptor.get(), ec);
  // On a throw `descriptor` still owns the socket; releasing it only after success keeps exactly
  // one owner.
  if (ec) throw boost::system::system_error(ec, "hand over a connection");
  (void)descriptor.release();  // Asio's now
  socket.non_blocking(true, ec);  // a write tried at once must never block the loop
  return socket;
}

}  // namespace


HandedOverResponse::HandedOverResponse(const asio::any_io_executor& loop, HandOver handOver, StalledWrites& stalls,
                                       serving::CapLog& unsentCap)
    : socket_(adopt(loop, std::move(handOver.socket))),
      descriptor_(socket_.native_handle()),
      writeContext_(std::move(handOver.writeContext)),
      peerAddress_(peerOf(descriptor_)),
      stalls_(stalls),
      unsentCap_(unsentCap),
      watch_(stalls.add(socket_, handOver.stalledWrite)) {}

HandedOverResponse::~HandedOverResponse() {
  // The watch's error callback captures `this`, and the stall entry was made with `socket_`; both
  // go while the members still exist.
  watchDeparture(nullptr);
  stalls_.remove(watch_);
}

asio::awaitable<Status> HandedOverResponse::writeHeader(boost::beast::http::status) { co_return outcome(); }

asio::awaitable<Status> HandedOverResponse::write(std::span<const ConstBuffer> pieces) {
  if (failure_) co_return outcome();
  // A copy, because trimming after a partial send changes the pieces and the caller's are const.
  std::array<ConstBuffer, 8> left{};
  if (pieces.size() > left.size()) co_return Error("write: too many pieces");
  std::copy(pieces.begin(), pieces.end(), left.begin());
  ErrorCode ec;
  // One sendmsg for every piece unless the kernel takes only part; a wait only for the rest.
  for (std::span<ConstBuffer> rest(left.data(), pieces.size()); !rest.empty() && !ec;) {
    std::size_t sent = socket_.write_some(rest, ec);
    if (ec == asio::error::would_block) {
      unsentCap_.tell([this] { return serving::viewerBehind(descriptor_); });
      StalledWrites::writeWaits(watch_);
      // Completes on any progress, so each partial send ends one wait and a further one begins
      // afresh.
      sent = co_await socket_.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
      StalledWrites::writeMoved(watch_);
    }
    // With pieces of 100 and 5000 bytes and 1100 sent, the first is dropped and 4000 bytes of the
    // second remain.
    rest = withoutSent(rest, sent);
  }
  if (ec) failure_ = failureOf(ec);
  co_return outcome();
}

std::optional<ByteSink::Immediate> HandedOverResponse::writeNow(std::span<const ConstBuffer> pieces) {
  // Sends the caller to write(), which returns the stored failure.
  if (failure_) return std::nullopt;
  ErrorCode ec;
  const std::size_t sent = socket_.write_some(pieces, ec);
  // A full socket is no failure: zero bytes sent, and `failure_` stays unset.
  if (ec == asio::error::would_block) return Immediate{};
  if (ec) failure_ = failureOf(ec);
  return Immediate{sent, outcome()};
}

std::optional<std::size_t> HandedOverResponse::unsentBytes() const { return serving::notSentBytes(descriptor_); }

void HandedOverResponse::limitUnsentBytes(std::size_t bytes) { serving::limitNotSentBytes(descriptor_, bytes); }

void HandedOverResponse::watchDeparture(std::function<void(Status)> onDeparture) {
  if (departure_) std::exchange(departure_, nullptr)->end();
  if (!onDeparture) return;
  departure_ = std::make_shared<serving::DepartureWatch>(socket_, std::move(onDeparture),
                                                         [this](const ErrorCode& ec) { return failureOf(ec); });
  departure_->arm();
}

// As the server words it: the errno stays at the root, so is(EPIPE) still answers "did the
// viewer leave?", and a write cut for making no progress says so.
Error HandedOverResponse::failureOf(const ErrorCode& ec) const {
  // Checked first, since an expired watch explains the failure better than the error code it left
  // behind.
  if (watch_->expired)
    return Error::withErrno(writeContext_ + "no progress for " + serving::inWords(watch_->stalledWrite), ETIMEDOUT);
  // Codes of other categories, such as Asio's end of file, are not errno values.
  if (ec.category() != boost::system::system_category()) return Error(ec.message());
  Error cause = Error::fromErrno(ec.value());
  return Error::withErrno(writeContext_ + cause.text(), cause.errnum());
}

}  // namespace camstream
