// Where the service listens: "[HOST]:PORT", split and resolved to the TCP
// endpoints a listener binds.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace camstream {

struct ListenAddress {
  // Empty for every local address; an IPv6 literal without its brackets.
  std::string host;
  std::uint16_t port = 0;
};

// Splits "[HOST]:PORT" without asking any resolver.
Result<ListenAddress> parseListenAddress(std::string_view address);

// The endpoints to bind for "[HOST]:PORT".
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolveListenAddress(std::string_view address);

}  // namespace camstream
