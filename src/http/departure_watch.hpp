// The watch of a stream for its viewer's departure, on the loop of the viewer's socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace camstream::serving {

// Tells a stream once its viewer has gone: the client closed or reset the connection, or the
// connection expired. Whatever the client sends meanwhile (a body, requests behind the stream's,
// which are never served) is read and dropped, so that it cannot pile up in the socket. With
// TLS, the records are dropped unread too: the close_notify before a client's FIN tells no more
// than the FIN, and a reply to them could not go out between the records of a frame.
class DepartureWatch : public std::enable_shared_from_this<DepartureWatch> {
 public:
  using Callback = std::function<void(Status)>;
  DepartureWatch(boost::asio::ip::tcp::socket& socket, Callback onDeparture,
                 std::function<Error(const boost::system::error_code&)> failureOf)
      : socket_(socket), onDeparture_(std::move(onDeparture)), failureOf_(std::move(failureOf)) {}

  void arm();
  // The stream is over: nothing is told any more.
  void end() noexcept { onDeparture_ = nullptr; }

 private:
  void readable(const boost::system::error_code& waitFailure);
  void tell(Status how);

  boost::asio::ip::tcp::socket& socket_;
  Callback onDeparture_;
  std::function<Error(const boost::system::error_code&)> failureOf_;
};

// "30 s", or "250 ms" for what is not whole seconds.
std::string inWords(std::chrono::milliseconds duration);

}  // namespace camstream::serving
