#include "http/departure_watch.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

namespace camstream::serving {

namespace {

// What a stream reads at a time of whatever its viewer sends (a body, pipelined requests) while
// it watches for the viewer's departure, before it lets the loop run others.
constexpr std::size_t kDepartureDrainChunk = 4096;
constexpr int kDepartureDrainReads = 16;

}  // namespace

void DepartureWatch::arm() {
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [watch = shared_from_this()](const boost::system::error_code& ec) {
                       if (watch->onDeparture_) watch->readable(ec);
                     });
}

void DepartureWatch::readable(const boost::system::error_code& waitFailure) {
  if (waitFailure) return tell(failureOf_(waitFailure));
  std::array<char, kDepartureDrainChunk> sink;
  for (int reads = 0; reads < kDepartureDrainReads; ++reads) {
    const ssize_t got = ::recv(socket_.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return tell(Status::success());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return tell(failureOf_(boost::system::error_code(errno, boost::system::system_category())));
  }
  arm();
}

void DepartureWatch::tell(Status how) {
  Callback onDeparture = std::exchange(onDeparture_, nullptr);
  onDeparture(std::move(how));
}

std::string inWords(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace camstream::serving
