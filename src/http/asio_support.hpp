// What the server's own units share of Asio and Beast: the short names they use for them, and
// an operation's error code turned into an error value. Not for the server's users.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

#include "base/error.hpp"
#include "http/awaitable.hpp"

namespace camstream::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Every operation reports its failure in the error code instead of throwing.
inline auto withError(ErrorCode& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

inline Error errorFrom(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return Error::fromErrno(ec.value());
  return Error(ec.message());
}

}  // namespace camstream::serving
